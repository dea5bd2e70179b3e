// Input: the text of one WebSocket message from the extension. It is decoded as the local server
// does and handed to the bridge, whose flows run against a real database in a temporary HOME.

#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"
#include "providers/database_provider.h"
#include "services/extension_bridge.h"
#include "services/web_socket_server.h"

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

using namespace tavlin;

namespace
{

struct Link {
    std::unique_ptr<QCoreApplication> app;
    std::unique_ptr<QTemporaryDir> home;
    Broadcast<bool> channel;
    std::unique_ptr<DatabaseProvider> data;
    std::unique_ptr<WebSocketServer> server;
    std::unique_ptr<ExtensionBridge> bridge;
};

// Runs the event loop until the task ends (or a second passes).
void drive(QCoro::Task<void> task)
{
    bool done = false;
    QEventLoop loop;
    auto runner = [](QCoro::Task<void> t, bool &flag, QEventLoop &l) -> QCoro::Task<void> {
        try {
            co_await std::move(t);
        } catch (...) {
        }
        flag = true;
        l.quit();
    };
    auto running = runner(std::move(task), done, loop);
    if (!done) {
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
}

QCoro::Task<void> seed(DatabaseProvider &data)
{
    const qint64 work = co_await data.workspaceRepo().insert(QStringLiteral("Work"));
    co_await data.workspaceRepo().insert(QStringLiteral("Home"));
    for (int i = 1; i <= 4; ++i) {
        const qint64 item = co_await data.itemRepo().insert(
            QStringLiteral("Item %1").arg(i), QStringLiteral("https://site.com/%1").arg(i), work);
        if (i % 2 == 0)
            co_await data.openStateRepo().openPermanent(work, item);
    }
}

QCoro::Task<void> barrier(WorkspaceRepository &workspaces)
{
    co_await workspaces.getAll();
}

Link &link()
{
    static Link *instance = [] {
        static int argc = 1;
        static char name[] = "fuzz_message_handler";
        static char *argv[] = {name, nullptr};
        auto *l = new Link;
        l->app = std::make_unique<QCoreApplication>(argc, argv);
        l->home = std::make_unique<QTemporaryDir>();
        qputenv("HOME", l->home->path().toLocal8Bit());
        l->data = std::make_unique<DatabaseProvider>();
        l->server = std::make_unique<WebSocketServer>(l->channel, 0); // never started
        l->bridge = std::make_unique<ExtensionBridge>(
            *l->server, l->data->itemRepo(), l->data->openStateRepo(), l->data->workspaceRepo());
        l->bridge->setDelay([](std::chrono::milliseconds) -> QCoro::Task<void> { co_return; });
        l->bridge->setAddTabCallback(
            [](const QString &, const QString &, const std::optional<QString> &, qint64) {});
        l->bridge->setTabClosedCallback([](qint64) {});
        drive(seed(*l->data));
        return l;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qputenv("QT_LOGGING_RULES", "*.debug=false;*.warning=false");
    link();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    Link &l = link();
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    const std::optional<Json> message = WebSocketServer::decodeMessage(text);
    if (!message)
        return 0;
    try {
        l.bridge->handleMessage(*message);
    } catch (...) {
        std::abort(); // the handler must never throw
    }
    // Let the started flows take a few steps on the database before the next input.
    for (int i = 0; i < 4; ++i)
        drive(barrier(l.data->workspaceRepo()));
    return 0;
}
