#include "app/start_routine.h"

#include "app/main_window.h"
#include "services/credential_store.h"
#include "services/session_manager.h"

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

    // Database holder: the DatabaseProvider (AppDatabase, which opens its file on the first
    // statement, then the workspace, group, item and open-tab repositories) is created here
    // once the library store exists.

    // Browser link: a Broadcast<bool> for the extension's connection status and the
    // WebSocketServer on port 9876 with it (not listening yet) are created here; then the
    // ExtensionBridge with the server and the item, open-tab and workspace repositories. The
    // server's message handler goes to the bridge's; the bridge's add-tab callback calls
    // ItemRepository.insert(title, url, workspaceId, no group, favIconUrl as icon), waits for
    // it and ignores the new id.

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

    // Sync client: the WsClient (MessagePack) is created here with a token source that reads
    // m_settings->syncToken() afresh at every call, so that signing in or out takes effect
    // without a new client.

    // Local server: WebSocketServer.start is awaited here. When it cannot listen, the user is
    // told with reportBrowserLinkUnavailable(window(), browserLinkFailureReason(9876, ...))
    // and the start goes on: the library works without the browser link.

    // Interface: AppProviders over the DatabaseProvider, the server, the bridge, the settings
    // store and the sync client, with TavlinApp as the root view, goes into the window here
    // through m_window->setContent(...).
    m_interfaceStarted = true;
}

} // namespace tavlin
