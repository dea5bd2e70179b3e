#pragma once

#include "app/single_instance.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

namespace tavlin
{

class AppProviders;
class CredentialStore;
class DatabaseProvider;
class ExtensionBridge;
class MainWindow;
class SessionManager;
class TavlinApp;
class WebSocketServer;
class WsClient;
template <typename T> class Broadcast;

struct StartOptions {
    // Makes the store for the sign-in token; the platform's credential store when empty.
    std::function<std::unique_ptr<CredentialStore>()> makeCredentialStore;
    // How long a second start keeps trying to reach the running copy.
    std::chrono::milliseconds instancePatience{5000};
    // Port of the local server for the browser extension.
    quint16 browserLinkPort = 9876;
};

// The start routine's steps after the toolkit and the build environment, and the long-lived
// objects they create, which live as long as this object (the whole process in the app).
//
//   claimInstance()  one copy per user: a second start hands over to the running copy
//   showWindow()     prepares the main window and shows it; does not wait for the rest
//   startServices()  database, browser link, settings, sync client, then the interface
class StartRoutine : public QObject
{
    Q_OBJECT
public:
    explicit StartRoutine(StartOptions options = {});
    ~StartRoutine() override;

    SingleInstance::Claim claimInstance();
    void showWindow();
    QCoro::Task<void> startServices();

    MainWindow *window() const { return m_window.get(); }
    SessionManager *sessionManager() const { return m_settings.get(); }
    DatabaseProvider *databaseProvider() const { return m_database.get(); }
    WebSocketServer *webSocketServer() const { return m_server.get(); }
    ExtensionBridge *extensionBridge() const { return m_bridge.get(); }
    WsClient *syncClient() const { return m_syncClient.get(); }
    AppProviders *providers() const { return m_providers.get(); }
    // True when the local server for the browser extension listens.
    bool browserLinkListening() const { return m_browserLinkListening; }
    // True once the interface has been put into the window.
    bool interfaceStarted() const { return m_interfaceStarted; }

private:
    StartOptions m_options;
    std::unique_ptr<SingleInstance> m_instance;
    std::unique_ptr<MainWindow> m_window;
    std::unique_ptr<DatabaseProvider> m_database;
    std::unique_ptr<Broadcast<bool>> m_connection;
    std::unique_ptr<WebSocketServer> m_server;
    std::unique_ptr<ExtensionBridge> m_bridge;
    std::unique_ptr<SessionManager> m_settings;
    std::unique_ptr<WsClient> m_syncClient;
    std::unique_ptr<AppProviders> m_providers;
    bool m_browserLinkListening = false;
    bool m_interfaceStarted = false;
};

} // namespace tavlin
