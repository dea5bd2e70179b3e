#include "app/start_routine.h"

#include "app/app_providers.h"
#include "app/browser_link_notice.h"
#include "app/main_window.h"
#include "app/tavlin_app.h"
#include "providers/database_provider.h"
#include "services/bridge_wiring.h"
#include "services/credential_store.h"
#include "services/extension_bridge.h"
#include "services/session_manager.h"
#include "services/sync/ws_client.h"
#include "services/web_socket_server.h"
#include "support/stream.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcApp, "tavlin.app")

namespace tavlin
{

StartRoutine::StartRoutine(StartOptions options) : m_options(std::move(options))
{
    if (!m_options.makeCredentialStore)
        m_options.makeCredentialStore = [] { return createPlatformCredentialStore(); };
}

StartRoutine::~StartRoutine() = default;

SingleInstance::Claim StartRoutine::claimInstance()
{
    m_instance = std::make_unique<SingleInstance>(SessionManager::settingsFolder());
    const SingleInstance::Claim claim = m_instance->claim(m_options.instancePatience);
    if (claim == SingleInstance::Claim::Primary) {
        connect(m_instance.get(), &SingleInstance::activationRequested, this, [this] {
            if (!m_window)
                return;
            m_window->bringToFront();
            qCInfo(lcApp) << "[App] Brought the window to the front for a second start";
        });
    }
    return claim;
}

void StartRoutine::showWindow()
{
    // Qt's window system is ready once the application object exists; the window is prepared
    // and shown at once, before the services below, and shows a placeholder until then.
    m_window = std::make_unique<MainWindow>();
    m_window->prepare();
    m_window->showAndFocus();
    qCInfo(lcApp) << "[App] Window shown";
}

QCoro::Task<void> StartRoutine::startServices()
{
    QPointer<StartRoutine> self(this);

    // Database holder: the AppDatabase opens its file on the first statement.
    m_database = std::make_unique<DatabaseProvider>();

    // Browser link: the connection channel and the server (not listening yet), then the bridge
    // over the item, open-tab and workspace repositories, connected to the server.
    m_connection = std::make_unique<Broadcast<bool>>();
    m_server = std::make_unique<WebSocketServer>(*m_connection, m_options.browserLinkPort);
    m_bridge =
        std::make_unique<ExtensionBridge>(*m_server, m_database->itemRepo(),
                                          m_database->openStateRepo(), m_database->workspaceRepo());
    connectBridge(*m_server, *m_bridge, m_database->itemRepo());

    // Settings: loaded before anything reads them. The load absorbs unreadable files itself.
    m_settings = std::make_unique<SessionManager>(m_options.makeCredentialStore());
    SessionManager *settings = m_settings.get();
    try {
        co_await settings->load();
    } catch (const std::exception &e) {
        qCWarning(lcApp).noquote() << "[App] Settings could not be loaded:" << e.what();
    }
    if (!self)
        co_return;

    // Sync client: the token is read afresh at every connection, so signing in or out takes
    // effect without a new client.
    m_syncClient = WsClient::msgpack([settings] { return settings->syncToken(); });

    // Local server: without it the library still works; the user is told why the browser
    // link is unavailable.
    try {
        co_await m_server->start();
        if (!self)
            co_return;
        m_browserLinkListening = true;
    } catch (const ServerBindError &e) {
        if (!self)
            co_return;
        qCWarning(lcApp).noquote() << "[App] Browser link unavailable:" << e.what();
        reportBrowserLinkUnavailable(window(), browserLinkFailureReason(m_options.browserLinkPort,
                                                                        e.socketError(),
                                                                        e.socketErrorText()));
    }

    // Interface: the composition root over the five services, with the root view beneath it.
    m_providers = std::make_unique<AppProviders>(*m_database, *m_server, *m_bridge, *m_settings,
                                                 *m_syncClient);
    m_window->setContent(new TavlinApp(*m_providers));
    m_interfaceStarted = true;
}

} // namespace tavlin
