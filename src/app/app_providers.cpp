/*
 * Keeps the composition's objects in a private Lazy struct. It holds five caller-owned services by
 * reference and three services built in the constructor; every other holder is built by its
 * get<T>() specialisation on the first call and reused after that. Each get<T>() is an explicit
 * specialisation declared in the header, so asking for a type without one fails to link. Some
 * holders are wired up when created: the connection holder watches the bridge, the sign-in holder
 * is initialised, and the sync controller is bound to the sign-in holder.
 */
#include "app/app_providers.h"

#include "data/repositories/group_repository.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"
#include "providers/active_workspace_notifier.h"
#include "providers/auth_notifier.h"
#include "providers/connection_notifier.h"
#include "providers/database_provider.h"
#include "providers/groups_notifier.h"
#include "providers/items_notifier.h"
#include "providers/open_states_notifier.h"
#include "providers/selection_notifier.h"
#include "providers/sync_log_notifier.h"
#include "providers/sync_notifier.h"
#include "providers/workspaces_notifier.h"
#include "services/extension_bridge.h"
#include "services/reorder_service.h"
#include "services/session_manager.h"
#include "services/sync/auth_service.h"
#include "services/sync/sync_service.h"
#include "services/sync/ws_client.h"
#include "services/web_socket_server.h"

#include <vector>

namespace tavlin
{

// Private state behind the d pointer, so the header needs only forward declarations of the
// provided types.
struct AppProviders::Lazy {
    Lazy(DatabaseProvider &db, WebSocketServer &srv, ExtensionBridge &br, SessionManager &st,
         WsClient &client)
        : database(db), server(srv), bridge(br), settings(st), syncClient(client)
    {
    }

    // Held by reference and not owned; each must outlive this object, because every matching
    // getter hands out the same reference.
    DatabaseProvider &database;
    WebSocketServer &server;
    ExtensionBridge &bridge;
    SessionManager &settings;
    WsClient &syncClient;

    // Created at once.
    std::unique_ptr<AuthService> authService;
    std::unique_ptr<SyncService> syncService;
    std::unique_ptr<SyncLogNotifier> syncLog;

    // Created on first use; destroyed in reverse order of declaration.
    std::unique_ptr<WorkspacesNotifier> workspaces;
    std::unique_ptr<ActiveWorkspaceNotifier> activeWorkspace;
    std::unique_ptr<GroupsNotifier> groups;
    std::unique_ptr<ItemsNotifier> items;
    std::unique_ptr<SelectionNotifier> selection;
    std::unique_ptr<OpenStatesNotifier> openStates;
    std::unique_ptr<ConnectionNotifier> connection;
    std::unique_ptr<AuthNotifier> auth;
    // Stops sync when destroyed, before the sign-in holder and the services above go.
    std::unique_ptr<SyncNotifier> sync;
    std::unique_ptr<ReorderService> reorder;
};

AppProviders::AppProviders(DatabaseProvider &database, WebSocketServer &server,
                           ExtensionBridge &bridge, SessionManager &settings, WsClient &syncClient,
                           QObject *parent)
    : QObject(parent), d(std::make_unique<Lazy>(database, server, bridge, settings, syncClient))
{
    // These three are built before any getter can run, so their getters dereference without a null
    // check, and holders built later can take them by reference.
    d->authService = std::make_unique<AuthService>(syncClient, settings);
    d->syncService = std::make_unique<SyncService>(database.db(), database.openStateRepo(),
                                                   settings, database.workspaceRepo(), syncClient);
    d->syncLog = std::make_unique<SyncLogNotifier>(settings);
}

// Defined here, where Lazy is a complete type, so the unique_ptr can destroy it; the members go in
// reverse declaration order, so the reorder service is destroyed first and the sign-in service
// last.
AppProviders::~AppProviders() = default;

template <> DatabaseProvider &AppProviders::get<DatabaseProvider>()
{
    return d->database;
}

template <> WebSocketServer &AppProviders::get<WebSocketServer>()
{
    return d->server;
}

template <> ExtensionBridge &AppProviders::get<ExtensionBridge>()
{
    return d->bridge;
}

template <> SessionManager &AppProviders::get<SessionManager>()
{
    return d->settings;
}

template <> WsClient &AppProviders::get<WsClient>()
{
    return d->syncClient;
}

template <> AuthService &AppProviders::get<AuthService>()
{
    return *d->authService;
}

template <> SyncService &AppProviders::get<SyncService>()
{
    return *d->syncService;
}

template <> SyncLogNotifier &AppProviders::get<SyncLogNotifier>()
{
    return *d->syncLog;
}

template <> WorkspacesNotifier &AppProviders::get<WorkspacesNotifier>()
{
    // Built once per composition; each later call returns the same object.
    if (!d->workspaces)
        d->workspaces = std::make_unique<WorkspacesNotifier>(d->database.workspaceRepo());
    return *d->workspaces;
}

template <> ActiveWorkspaceNotifier &AppProviders::get<ActiveWorkspaceNotifier>()
{
    if (!d->activeWorkspace)
        d->activeWorkspace = std::make_unique<ActiveWorkspaceNotifier>();
    return *d->activeWorkspace;
}

template <> GroupsNotifier &AppProviders::get<GroupsNotifier>()
{
    if (!d->groups)
        d->groups = std::make_unique<GroupsNotifier>(d->database.groupRepo());
    return *d->groups;
}

template <> ItemsNotifier &AppProviders::get<ItemsNotifier>()
{
    if (!d->items)
        d->items = std::make_unique<ItemsNotifier>(d->database.itemRepo());
    return *d->items;
}

template <> SelectionNotifier &AppProviders::get<SelectionNotifier>()
{
    if (!d->selection)
        d->selection = std::make_unique<SelectionNotifier>();
    return *d->selection;
}

template <> OpenStatesNotifier &AppProviders::get<OpenStatesNotifier>()
{
    if (!d->openStates)
        d->openStates = std::make_unique<OpenStatesNotifier>(d->database.openStateRepo());
    return *d->openStates;
}

template <> ConnectionNotifier &AppProviders::get<ConnectionNotifier>()
{
    if (!d->connection) {
        d->connection = std::make_unique<ConnectionNotifier>();
        // The watch is set up only at creation, so repeated calls never add a second watch on the
        // bridge.
        d->connection->watch(d->bridge);
    }
    return *d->connection;
}

template <> AuthNotifier &AppProviders::get<AuthNotifier>()
{
    if (!d->auth) {
        d->auth = std::make_unique<AuthNotifier>(*d->authService, d->settings, d->syncClient);
        // initialize() runs once, right after construction, before any caller receives the holder.
        d->auth->initialize();
    }
    return *d->auth;
}

// The sync controller follows the sign-in holder: it is given the holder right after it is
// created and again whenever the holder notifies (a no-op while it is the same holder).
template <> SyncNotifier &AppProviders::get<SyncNotifier>()
{
    if (!d->sync) {
        // Fetching the sign-in holder first creates and initialises it if nothing has asked for it
        // yet, so a view may request the sync controller before the sign-in holder.
        AuthNotifier &auth = get<AuthNotifier>();
        d->sync = std::make_unique<SyncNotifier>(*d->syncService, d->syncClient, d->settings,
                                                 d->database.workspaceRepo(),
                                                 d->database.groupRepo(), d->database.itemRepo(),
                                                 d->database.openStateRepo(), *d->syncLog);
        SyncNotifier *sync = d->sync.get();
        sync->watchAuth(&auth);
        // The controller is the connection's context object, so the connection ends when the
        // controller is destroyed; the sign-in holder is declared earlier in Lazy and so is
        // destroyed later, which keeps the captured reference valid while the connection exists.
        connect(&auth, &AuthNotifier::changed, sync, [sync, &auth] { sync->watchAuth(&auth); });
    }
    return *d->sync;
}

template <> ReorderService &AppProviders::get<ReorderService>()
{
    if (!d->reorder) {
        // Only the bridge pointer is captured, so the callback does not reach through d.
        ExtensionBridge *bridge = &d->bridge;
        d->reorder = std::make_unique<ReorderService>(
            d->database.workspaceRepo(), d->database.groupRepo(), d->database.itemRepo(),
            [bridge](const QList<qint64> &workspaceIds) {
                // The workspace ids are copied from the Qt list into a std::vector for the bridge.
                bridge->reorderTabGroups(
                    std::vector<qint64>(workspaceIds.begin(), workspaceIds.end()));
            });
    }
    return *d->reorder;
}

} // namespace tavlin
