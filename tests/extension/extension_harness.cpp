// The app side of the extension's browser tests: the real local WebSocket server and extension
// bridge over a database in $HOME, seeded on first start, driven by one command per line on
// standard input.
//
// Usage: tavlin_extension_harness <base URL of the test's pages>
//
// Prints "ready <json>" (workspaces and items) once the server listens on port 9876, then
// "event connected true|false" whenever the extension connects or goes, and one line per command:
// "ok [<json>]" or "error <text>". Commands:
//   preview <itemId>       opens the item as its workspace's preview, as the tree does
//   permanent <itemId>     opens the item as a permanent tab
//   close <itemId>         closes the item's tab, as the tab bar does
//   focus <itemId> | navigate <itemId> <url> | refresh | pull | sync | reorder_groups <id>...
//   items                  the items: [{id, title, url, workspaceId}]
//   tabs                   the open tabs: [{itemId, workspaceId, mode, sortOrder}]
//   quit

#include "data/app_database.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"
#include "services/bridge_wiring.h"
#include "services/extension_bridge.h"
#include "services/web_socket_server.h"
#include "support/async.h"
#include "support/stream.h"

#include <QCoreApplication>
#include <QSocketNotifier>
#include <QStringList>

#include <deque>
#include <iostream>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tavlin
{
namespace
{

// std::endl flushes, so the process reading this pipe gets each line as soon as it is written.
void say(const std::string &line)
{
    std::cout << line << std::endl;
}

// Members are built in declaration order, which the constructor relies on: the database before the
// repositories, and the broadcast and repositories before the server and bridge that take them.
class Harness
{
public:
    explicit Harness(QString base)
        : m_base(std::move(base)), m_workspaces(m_db), m_items(m_db), m_openStates(m_db),
          m_server(m_connection), m_bridge(m_server, m_items, m_openStates, m_workspaces)
    {
        connectBridge(m_server, m_bridge, m_items);
        // The subscription is held in a member, so it lives as long as the harness.
        m_connected = m_bridge.connectionStream().listen([](bool connected) {
            say(std::string("event connected ") + (connected ? "true" : "false"));
        });
    }

    QCoro::Task<void> start()
    {
        // Seeds only an empty database, so a restart over the same $HOME keeps earlier data; a
        // first start gives Research with four items and Personal with one.
        if ((co_await m_workspaces.getAll()).empty()) {
            const qint64 research = co_await m_workspaces.insert(QStringLiteral("Research"));
            const qint64 personal = co_await m_workspaces.insert(QStringLiteral("Personal"));
            const QStringList researchTitles{QStringLiteral("Alpha"), QStringLiteral("Beta"),
                                             QStringLiteral("Gamma"), QStringLiteral("Epsilon")};
            // With base "B", the title "Alpha" gets the URL "B/alpha".
            for (const QString &title : researchTitles)
                co_await m_items.insert(title, page(title), research);
            co_await m_items.insert(QStringLiteral("Delta"), page(QStringLiteral("Delta")),
                                    personal);
        }
        // "ready" is printed only after the server start returns, so the driver knows the port is
        // open.
        co_await m_server.start();
        Json items = co_await itemsJson();
        Json seed = Json::object();
        seed["workspaces"] = Json::array();
        seed["items"] = std::move(items);
        for (const Workspace &w : co_await m_workspaces.getAll())
            seed["workspaces"].push_back({{"id", w.id}, {"name", w.name.toStdString()}});
        say("ready " + seed.dump());
    }

    // Lines are queued and handled strictly in arrival order; while a drain is running it picks up
    // new lines, so commands never overlap even though each one awaits.
    void enqueue(const QString &line)
    {
        m_pending.push_back(line);
        if (!m_busy)
            startDetached(drain(), QStringLiteral("harness commands"));
    }

private:
    QString page(const QString &title) const { return m_base + QLatin1Char('/') + title.toLower(); }

    // m_busy stays true through every await until the queue is empty, which keeps enqueue from
    // starting a second drain.
    QCoro::Task<void> drain()
    {
        m_busy = true;
        while (!m_pending.empty()) {
            // The line is copied before pop_front, since a reference to the front would dangle.
            const QString line = m_pending.front();
            m_pending.pop_front();
            try {
                // Words are split on single spaces with empty parts dropped, so "navigate  3  u"
                // gives three words.
                const Json result = co_await run(line.split(QLatin1Char(' '), Qt::SkipEmptyParts));
                say(result.is_null() ? std::string("ok") : "ok " + result.dump());
            } catch (const std::exception &e) {
                say(std::string("error ") + e.what());
            }
        }
        m_busy = false;
    }

    QCoro::Task<Item> item(const QString &idText)
    {
        // Non-numeric text converts to 0, so "preview abc" looks up id 0 and, when that is absent,
        // fails with "no item abc".
        const auto found = co_await m_items.getById(idText.toLongLong());
        if (!found)
            throw std::runtime_error("no item " + idText.toStdString());
        co_return *found;
    }

    // The workspace's name and tab-group colour, as the views pass them to the bridge.
    QCoro::Task<std::pair<QString, std::optional<QString>>> groupOf(qint64 workspaceId)
    {
        // The name stays empty when no workspace has that id.
        const auto all = co_await m_workspaces.getAll();
        QString name;
        for (const Workspace &w : all)
            if (w.id == workspaceId)
                name = w.name;
        co_return std::pair{name, ExtensionBridge::groupColorOf(all, workspaceId)};
    }

    QCoro::Task<Json> itemsJson()
    {
        Json list = Json::array();
        // Items come workspace by workspace in the order getAll returns the workspaces.
        for (const Workspace &w : co_await m_workspaces.getAll())
            for (const Item &i : co_await m_items.getByWorkspaceId(w.id))
                list.push_back({{"id", i.id},
                                {"title", i.title.toStdString()},
                                {"url", i.url.toStdString()},
                                {"workspaceId", i.workspaceId}});
        co_return list;
    }

    QCoro::Task<Json> run(QStringList words)
    {
        // value() yields an empty string for a missing word, so a missing id reads as 0.
        const QString command = words.value(0);
        if (command == QLatin1String("preview") || command == QLatin1String("permanent")) {
            const Item target = co_await item(words.value(1));
            const auto [name, color] = co_await groupOf(target.workspaceId);
            if (command == QLatin1String("preview")) {
                // The open state is written to the database first and only then is the bridge
                // told, for both modes.
                co_await m_openStates.openPreview(target.workspaceId, target.id);
                m_bridge.openPreview(target, name, color);
            } else {
                co_await m_openStates.openPermanent(target.workspaceId, target.id);
                m_bridge.openPermanent(target, name, color);
            }
        } else if (command == QLatin1String("close")) {
            // The id is not checked against the items before the tab is closed.
            const qint64 id = words.value(1).toLongLong();
            co_await m_openStates.close(id);
            m_bridge.closeTab(id);
        } else if (command == QLatin1String("focus")) {
            // The commands up to "items" only call the bridge, change no stored state, and answer
            // a plain "ok".
            m_bridge.focusTab(words.value(1).toLongLong());
        } else if (command == QLatin1String("navigate")) {
            m_bridge.navigateTab(words.value(1).toLongLong(), words.value(2));
        } else if (command == QLatin1String("refresh")) {
            m_bridge.refreshAllTabs();
        } else if (command == QLatin1String("pull")) {
            m_bridge.pullTabs();
        } else if (command == QLatin1String("sync")) {
            m_bridge.syncTabs();
        } else if (command == QLatin1String("reorder_groups")) {
            std::vector<qint64> ids;
            // Every word after the command is a workspace id; with none the bridge gets an empty
            // list.
            for (qsizetype i = 1; i < words.size(); ++i)
                ids.push_back(words[i].toLongLong());
            m_bridge.reorderTabGroups(ids);
        } else if (command == QLatin1String("items")) {
            co_return co_await itemsJson();
        } else if (command == QLatin1String("tabs")) {
            Json list = Json::array();
            for (const OpenState &t : co_await m_openStates.getAll())
                list.push_back({{"itemId", t.itemId},
                                {"workspaceId", t.workspaceId},
                                {"mode", t.mode.toStdString()},
                                {"sortOrder", t.sortOrder}});
            co_return list;
        } else if (command == QLatin1String("quit")) {
            // quit only ends the event loop once control returns to it, so this command still
            // answers "ok".
            QCoreApplication::quit();
        } else {
            throw std::runtime_error("unknown command " + command.toStdString());
        }
        co_return Json();
    }

    QString m_base;
    AppDatabase m_db;
    WorkspaceRepository m_workspaces;
    ItemRepository m_items;
    OpenStateRepository m_openStates;
    Broadcast<bool> m_connection;
    WebSocketServer m_server;
    ExtensionBridge m_bridge;
    // Holds the connection-event listener for the harness's lifetime.
    Subscription m_connected;
    // Command lines waiting to run; drain takes them from the front.
    std::deque<QString> m_pending;
    bool m_busy = false;
};

// A failed start prints "error <text>" and exits with status 1, so "ready" never appears.
QCoro::Task<void> startOrQuit(Harness &harness)
{
    try {
        co_await harness.start();
    } catch (const std::exception &e) {
        say(std::string("error ") + e.what());
        QCoreApplication::exit(1);
    }
}

} // namespace
} // namespace tavlin

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    // A wrong argument count exits with status 2 before anything else starts.
    if (argc != 2) {
        std::cerr << "usage: tavlin_extension_harness <base URL of the pages>\n";
        return 2;
    }
    tavlin::Harness harness(QString::fromLocal8Bit(argv[1]));

    // Commands arrive line by line on standard input; its end quits.
    std::string buffer;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[4096];
        // One read may hold part of a line or several lines; leftovers stay in buffer until a
        // newline completes them.
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // On end of input or a read error the notifier is disabled so it stops firing, and the
            // app quits.
            input.setEnabled(false);
            QCoreApplication::quit();
            return;
        }
        buffer.append(chunk, static_cast<size_t>(n));
        // Takes every complete line; a buffer "tabs\nite" enqueues "tabs" and keeps "ite", and
        // blank lines are skipped.
        for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
            const QString line = QString::fromStdString(buffer.substr(0, end)).trimmed();
            buffer.erase(0, end + 1);
            if (!line.isEmpty())
                harness.enqueue(line);
        }
    });

    tavlin::startDetached(tavlin::startOrQuit(harness), QStringLiteral("harness start"));
    return app.exec();
}
