#pragma once

#include <QObject>

#include <memory>

namespace tavlin
{

class ActiveWorkspaceNotifier;
class AuthNotifier;
class AuthService;
class ConnectionNotifier;
class DatabaseProvider;
class ExtensionBridge;
class GroupsNotifier;
class ItemsNotifier;
class OpenStatesNotifier;
class ReorderService;
class SelectionNotifier;
class SessionManager;
class SyncLogNotifier;
class SyncNotifier;
class SyncService;
class WebSocketServer;
class WorkspacesNotifier;
class WsClient;

// The composition root. Given the five long-lived services of the start routine, it creates the
// services that depend on them at once and every state holder the first time a view asks for
// it; views obtain each object by type with get<T>() and always receive the single instance.
// Holders created on first use are disposed with the composition, in reverse order.
class AppProviders : public QObject
{
    Q_OBJECT
public:
    AppProviders(DatabaseProvider &database, WebSocketServer &server, ExtensionBridge &bridge,
                 SessionManager &settings, WsClient &syncClient, QObject *parent = nullptr);
    ~AppProviders() override;

    template <typename T> T &get();

private:
    struct Lazy;
    std::unique_ptr<Lazy> d;
};

#define TAVLIN_DECLARE_PROVIDED(T) template <> T &AppProviders::get<T>();
TAVLIN_DECLARE_PROVIDED(DatabaseProvider)
TAVLIN_DECLARE_PROVIDED(WebSocketServer)
TAVLIN_DECLARE_PROVIDED(ExtensionBridge)
TAVLIN_DECLARE_PROVIDED(SessionManager)
TAVLIN_DECLARE_PROVIDED(WsClient)
TAVLIN_DECLARE_PROVIDED(AuthService)
TAVLIN_DECLARE_PROVIDED(SyncService)
TAVLIN_DECLARE_PROVIDED(SyncLogNotifier)
TAVLIN_DECLARE_PROVIDED(WorkspacesNotifier)
TAVLIN_DECLARE_PROVIDED(ActiveWorkspaceNotifier)
TAVLIN_DECLARE_PROVIDED(GroupsNotifier)
TAVLIN_DECLARE_PROVIDED(ItemsNotifier)
TAVLIN_DECLARE_PROVIDED(SelectionNotifier)
TAVLIN_DECLARE_PROVIDED(OpenStatesNotifier)
TAVLIN_DECLARE_PROVIDED(ConnectionNotifier)
TAVLIN_DECLARE_PROVIDED(AuthNotifier)
TAVLIN_DECLARE_PROVIDED(SyncNotifier)
TAVLIN_DECLARE_PROVIDED(ReorderService)
#undef TAVLIN_DECLARE_PROVIDED

} // namespace tavlin
