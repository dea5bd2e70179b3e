/*
 * Implements the bridge. Each outgoing command is one JSON object passed to the WebSocket server.
 * Incoming messages go from handleMessage into dispatch, which reads fields with throwing helpers
 * and starts repository work or the refresh, pull and sync coroutines without waiting. The
 * coroutines guard every resume with a QPointer to the bridge. WrongType unwinds to handleMessage
 * or to a flow's own catch, so anything already started for that message still goes ahead.
 */
#include "services/extension_bridge.h"

#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"
#include "services/url_matching.h"
#include "services/workspace_colors.h"
#include "support/async.h"

#include <QCoroTimer>
#include <QHash>
#include <QPointer>
#include <QStringList>

#include <limits>
#include <string>

Q_LOGGING_CATEGORY(lcBridge, "tavlin.bridge")

namespace tavlin
{

namespace
{

// Ends the handling of a message whose field has the wrong JSON type.
struct WrongType {
};

// A field that must be a whole number fitting 64 bits when present. Null counts as absent.
std::optional<qint64> optionalInt(const Json &object, const char *key)
{
    const auto it = object.find(key);
    // A null field reads as absent, so {"itemId": null} makes tab_closed return quietly instead of
    // throwing.
    if (it == object.end() || it->is_null())
        return std::nullopt;
    // Unsigned is checked first so that 2^63, which does not fit qint64, throws instead of
    // wrapping to a negative id, while 2^63 - 1 passes; -1 takes the integer path, and a float
    // such as 3.5 is neither and throws at the end.
    if (it->is_number_unsigned()) {
        const auto value = it->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            throw WrongType{};
        return static_cast<qint64>(value);
    }
    if (it->is_number_integer())
        return it->get<std::int64_t>();
    throw WrongType{};
}

std::optional<QString> optionalString(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw WrongType{};
    return QString::fromStdString(it->get_ref<const std::string &>());
}

// A list field; none when absent or null.
const Json *optionalList(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    if (!it->is_array())
        throw WrongType{};
    // The pointer refers into object and stays valid only while that JSON value lives; dispatch
    // copies the list into a by-value coroutine parameter before the message can go away.
    return &*it;
}

// List entries must be objects before optionalString or optionalInt look inside them, so a string
// or number entry throws WrongType here.
const Json &asObject(const Json &value)
{
    if (!value.is_object())
        throw WrongType{};
    return value;
}

// Same range rule as optionalInt, for a bare array element; null here is a wrong type, not absent.
qint64 asInt(const Json &value)
{
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()))
            throw WrongType{};
        return static_cast<qint64>(v);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    throw WrongType{};
}

std::string text(const QString &value)
{
    return value.toStdString();
}

// The default Delay: a real timer wait, kept in a free function so it matches the Delay signature
// and setDelay can restore it.
QCoro::Task<void> timerDelay(std::chrono::milliseconds duration)
{
    co_await QCoro::sleepFor(duration);
}

} // namespace

ExtensionBridge::ExtensionBridge(WebSocketServer &server, ItemRepository &items,
                                 OpenStateRepository &openStates, WorkspaceRepository &workspaces,
                                 QObject *parent)
    : QObject(parent), m_server(server), m_items(items), m_openStates(openStates),
      m_workspaces(workspaces), m_delay(timerDelay)
{
}

ExtensionBridge::~ExtensionBridge() = default;

void ExtensionBridge::setDelay(Delay delay)
{
    // An empty function restores the timer, so refreshFlow always has a callable to await.
    m_delay = delay ? std::move(delay) : timerDelay;
}

// ---- commands ---------------------------------------------------------------------------------

void ExtensionBridge::sendOpen(const char *type, const Item &item, const QString &workspaceName,
                               const std::optional<QString> &groupColor)
{
    // Example: item 7 in workspace 2, previewed under workspace Work with colour blue, gives
    // {"type":"open_preview","url":...,"workspaceId":2,"itemId":7,"workspaceName":"Work","groupColor":"blue"}.
    Json message{{"type", type},
                 {"url", text(item.url)},
                 {"workspaceId", item.workspaceId},
                 {"itemId", item.id},
                 {"workspaceName", text(workspaceName)}};
    if (groupColor)
        message["groupColor"] = text(*groupColor);
    m_server.send(message);
}

void ExtensionBridge::openPreview(const Item &item, const QString &workspaceName,
                                  const std::optional<QString> &groupColor)
{
    sendOpen("open_preview", item, workspaceName, groupColor);
}

void ExtensionBridge::openPermanent(const Item &item, const QString &workspaceName,
                                    const std::optional<QString> &groupColor)
{
    sendOpen("open_permanent", item, workspaceName, groupColor);
}

void ExtensionBridge::focusTab(qint64 itemId)
{
    m_server.send(Json{{"type", "focus_tab"}, {"itemId", itemId}});
}

void ExtensionBridge::closeTab(qint64 itemId)
{
    m_server.send(Json{{"type", "close_tab"}, {"itemId", itemId}});
}

void ExtensionBridge::navigateTab(qint64 itemId, const QString &url)
{
    m_server.send(Json{{"type", "navigate_tab"}, {"itemId", itemId}, {"url", text(url)}});
}

void ExtensionBridge::promoteTab(qint64 itemId, qint64 workspaceId)
{
    m_server.send(Json{{"type", "promote_tab"}, {"itemId", itemId}, {"workspaceId", workspaceId}});
}

void ExtensionBridge::refreshAllTabs()
{
    m_server.send(Json{{"type", "refresh_all_tabs"}});
}

void ExtensionBridge::pullTabs()
{
    m_server.send(Json{{"type", "pull_tabs"}});
}

void ExtensionBridge::syncTabs()
{
    m_server.send(Json{{"type", "sync_tabs"}});
}

void ExtensionBridge::reorderTabGroups(const std::vector<qint64> &workspaceIds)
{
    m_server.send(Json{{"type", "reorder_tab_groups"}, {"workspaceIds", workspaceIds}});
}

Stream<bool> ExtensionBridge::connectionStream() const
{
    return m_server.connectionStream();
}

std::optional<QString> ExtensionBridge::groupColorOf(const std::vector<Workspace> &ordered,
                                                     qint64 workspaceId)
{
    // The colour comes from the index, so it changes when workspaces before this one are added,
    // removed or reordered; with ordered ids [4, 9, 2], workspace 2 gets nameAt(2), and an id not
    // in the list gives none.
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        if (ordered[i].id == workspaceId) {
            const auto name = workspace_colors::nameAt(i);
            return QString::fromLatin1(name.data(), qsizetype(name.size()));
        }
    }
    return std::nullopt;
}

// ---- messages from the extension --------------------------------------------------------------

void ExtensionBridge::handleMessage(const Json &message)
{
    // WrongType is caught first so that ordinary malformed fields end quietly; any other
    // std::exception, for instance one raised by a JSON access, is logged with its text.
    try {
        dispatch(message);
    } catch (const WrongType &) {
        // Dropped at the first field of the wrong type.
    } catch (const std::exception &e) {
        qCDebug(lcBridge).noquote() << "[Bridge] message dropped:" << e.what();
    }
}

void ExtensionBridge::dispatch(const Json &message)
{
    if (!message.is_object())
        return;
    const auto typeIt = message.find("type");
    if (typeIt == message.end() || !typeIt->is_string())
        return;
    const std::string &type = typeIt->get_ref<const std::string &>();

    if (type == "tab_closed") {
        const auto itemId = optionalInt(message, "itemId");
        if (!itemId)
            return;
        // The closed state is removed in the background while the callback is called at once, so
        // the callback may run before the repository has finished.
        startDetached(m_openStates.close(*itemId), QStringLiteral("close tab"));
        if (m_tabClosed)
            m_tabClosed(*itemId);
    } else if (type == "tab_updated") {
        const auto itemId = optionalInt(message, "itemId");
        if (!itemId)
            return;
        // url and title may each be absent and are passed on as optionals; a wrong-typed one
        // throws here, before any update starts.
        const auto url = optionalString(message, "url");
        const auto title = optionalString(message, "title");
        startDetached(m_items.updateFromBrowser(*itemId, title, url),
                      QStringLiteral("update item from browser"));
    } else if (type == "add_current_tab") {
        const auto url = optionalString(message, "url");
        const auto title = optionalString(message, "title");
        const auto favIconUrl = optionalString(message, "favIconUrl");
        const auto workspaceId = optionalInt(message, "workspaceId");
        // favIconUrl is the only optional field; when the callback is empty, the message has no
        // effect.
        if (!url || !title || !workspaceId)
            return;
        if (m_addTab)
            m_addTab(*url, *title, favIconUrl, *workspaceId);
    } else if (type == "tabs_reordered") {
        std::optional<std::vector<qint64>> itemIds;
        // An element that is not an integer in qint64 range makes asInt throw, so such a message
        // is neither logged nor reordered.
        if (const Json *list = optionalList(message, "itemIds")) {
            itemIds.emplace();
            for (const Json &id : *list)
                itemIds->push_back(asInt(id));
        }
        QString shown = QStringLiteral("null");
        if (itemIds) {
            QStringList numbers;
            for (qint64 id : *itemIds)
                numbers << QString::number(id);
            shown = QLatin1Char('[') + numbers.join(QLatin1String(", ")) + QLatin1Char(']');
        }
        qCDebug(lcBridge).noquote() << "[Bridge] tabs_reordered: " + shown;
        // Zero or one id gives nothing to reorder; for [5, 3, 8] the log shows [5, 3, 8] and the
        // reordering starts.
        if (itemIds && itemIds->size() > 1)
            startDetached(m_openStates.reorderByItemIds(std::move(*itemIds)),
                          QStringLiteral("reorder tabs"));
    } else if (type == "request_refresh") {
        startDetached(refreshFlow(), QStringLiteral("refresh tabs"));
    } else if (type == "pull_tabs_response") {
        const Json *tabs = optionalList(message, "tabs");
        if (!tabs)
            return;
        startDetached(pullFlow(*tabs), QStringLiteral("pull tabs"));
    } else if (type == "sync_tabs_response") {
        const Json *groups = optionalList(message, "groups");
        if (!groups)
            return;
        // The groups list is copied into the coroutine's by-value parameter, so the flow keeps it
        // after the message is gone.
        startDetached(syncFlow(*groups), QStringLiteral("sync tabs"));
    }
    // "extension_connected" and unknown types are ignored.
}

// Sends every open tab again, one every kRefreshInterval, then "refresh_done".
QCoro::Task<void> ExtensionBridge::refreshFlow()
{
    // The QPointer turns null if the bridge is destroyed while the coroutine is suspended; each
    // resume checks it before touching members of a possibly destroyed object.
    QPointer<ExtensionBridge> self(this);
    const std::vector<OpenState> tabs = co_await m_openStates.getAll();
    if (!self)
        co_return;
    const std::vector<Workspace> workspaces = co_await m_workspaces.getAll();
    if (!self)
        co_return;
    QHash<qint64, QString> names;
    for (const Workspace &workspace : workspaces)
        names.insert(workspace.id, workspace.name);

    for (const OpenState &tab : tabs) {
        const std::optional<Item> item = co_await m_items.getById(tab.itemId);
        if (!self)
            co_return;
        if (!item)
            continue;
        // A workspace missing from the list gives an empty name and no colour, so the groupColor
        // field is left out.
        const QString name = names.value(tab.workspaceId);
        const auto color = groupColorOf(workspaces, tab.workspaceId);
        if (tab.mode == kModePreview)
            openPreview(*item, name, color);
        else
            openPermanent(*item, name, color);
        // Open commands go out kRefreshInterval apart, and the pause also follows the last tab:
        // with three tabs, refresh_done is sent about 300 ms after the first command, and skipped
        // items add no pause.
        co_await m_delay(kRefreshInterval);
        if (!self)
            co_return;
    }
    m_server.send(Json{{"type", "refresh_done"}});
}

// Opens a permanent tab for each reported URL that belongs to an item without a tab.
QCoro::Task<void> ExtensionBridge::pullFlow(Json tabs)
{
    QPointer<ExtensionBridge> self(this);
    try {
        for (const Json &entry : tabs) {
            // A non-object entry throws in asObject and abandons the rest of the list; entries
            // without url or workspaceId are skipped.
            const auto url = optionalString(asObject(entry), "url");
            const auto workspaceId = optionalInt(entry, "workspaceId");
            if (!url || !workspaceId)
                continue;
            // The reported workspaceId must be present, but the tab is opened in the item's own
            // workspace.
            const std::optional<Item> item = co_await m_items.getByUrl(*url);
            if (!self)
                co_return;
            if (!item)
                continue;
            const std::optional<OpenState> existing = co_await m_openStates.getByItemId(item->id);
            if (!self)
                co_return;
            if (!existing) {
                co_await m_openStates.openPermanent(item->workspaceId, item->id);
                if (!self)
                    co_return;
            }
        }
    } catch (const WrongType &) {
        // The rest of the list is not handled.
    }
}

// Matches the browser's tab groups to workspaces by name and their tabs to items by URL, opens
// what is not open yet, and answers with the mappings found.
QCoro::Task<void> ExtensionBridge::syncFlow(Json groups)
{
    QPointer<ExtensionBridge> self(this);
    const std::vector<Workspace> workspaces = co_await m_workspaces.getAll();
    if (!self)
        co_return;
    // Example: workspaces Work and work both give the key work, and insert keeps the later index,
    // so a group titled WORK matches that later workspace.
    QHash<QString, std::size_t> positionByName; // lower-cased name; the later workspace wins
    for (std::size_t i = 0; i < workspaces.size(); ++i)
        positionByName.insert(workspaces[i].name.toLower(), i);

    Json mappings = Json::array();
    try {
        for (const Json &group : groups) {
            // A missing or null title becomes empty and the group is skipped; a non-object group
            // throws and ends the flow.
            const QString title = optionalString(asObject(group), "title").value_or(QString());
            const QString key = title.toLower();
            if (key.isEmpty())
                continue;
            const auto found = positionByName.constFind(key);
            if (found == positionByName.cend())
                continue;
            const std::size_t position = *found;
            const Workspace &workspace = workspaces[position];

            const std::vector<Item> items = co_await m_items.getByWorkspaceId(workspace.id);
            if (!self)
                co_return;
            QList<QString> itemUrls;
            itemUrls.reserve(qsizetype(items.size()));
            for (const Item &item : items)
                itemUrls << item.url;

            const Json *tabs = optionalList(group, "tabs");
            const Json noTabs = Json::array();
            // Without a tabs list the loop runs over the empty noTabs, and the group can still get
            // its groupId mapping below.
            for (const Json &tab : tabs ? *tabs : noTabs) {
                const QString url = optionalString(asObject(tab), "url").value_or(QString());
                const auto tabId = optionalInt(tab, "tabId");
                if (url.isEmpty() || !tabId)
                    continue;
                // itemUrls was filled in the same order as items, so the returned index selects
                // the matching item; a negative result means no match.
                const qsizetype match = findBestUrlMatch(itemUrls, url);
                if (match < 0)
                    continue;
                const Item &item = items[std::size_t(match)];
                // A mapping is recorded for every matched tab, whether or not the item already had
                // an open state.
                mappings.push_back(Json{{"itemId", item.id},
                                        {"tabId", *tabId},
                                        {"workspaceId", workspace.id},
                                        {"url", text(item.url)}});
                const std::optional<OpenState> existing =
                    co_await m_openStates.getByItemId(item.id);
                if (!self)
                    co_return;
                if (!existing) {
                    co_await m_openStates.openPermanent(workspace.id, item.id);
                    if (!self)
                        co_return;
                }
            }

            if (const auto groupId = optionalInt(group, "groupId")) {
                // The colour is taken from the workspace's index in the list read at the start,
                // the same position rule as groupColorOf.
                const auto color = workspace_colors::nameAt(position);
                mappings.push_back(Json{{"workspaceId", workspace.id},
                                        {"groupId", *groupId},
                                        {"workspaceName", text(workspace.name)},
                                        {"groupColor", std::string(color)}});
            }
        }
    } catch (const WrongType &) {
        // Items opened for earlier tabs stay open, even though no sync_tabs_done is sent.
        co_return; // handling ends here, without an answer
    }
    // Example answer:
    // {"type":"sync_tabs_done","mappings":[{"itemId":7,"tabId":31,"workspaceId":2,"url":...},{"workspaceId":2,"groupId":5,"workspaceName":"Work","groupColor":"blue"}]}.
    m_server.send(Json{{"type", "sync_tabs_done"}, {"mappings", std::move(mappings)}});
}

} // namespace tavlin
