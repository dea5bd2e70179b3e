/*
 * Applies a full-sync reply to the local workspace, group, item and open-tab tables through one
 * Connection. mergeServerState checks the reply's four lists and snapshots sync-id-to-id indexes.
 * It then merges one table at a time in reference order, rereading indexes after each table so
 * later tables can resolve rows that were just inserted. Each table merge walks its list with
 * forEachRecord, reads fields through ServerRecord and writes a companion row with writeRecord;
 * fill decides which columns an absent field touches. parseIsoDateTime turns the service's
 * last-opened text into a local QDateTime.
 */
#include "services/sync/server_state_merge.h"

#include "data/connection.h"
#include "data/records.h"
#include "data/sql_row.h"

#include <QHash>
#include <QRegularExpression>
#include <QTimeZone>

#include <string>

namespace tavlin
{

namespace
{

using Index = QHash<QString, qint64>;

// Local ids by sync identifier of every row of a table that has one.
Index readIndex(Connection &c, const char *table)
{
    Index index;
    // The table name is quoted with quoteIdentifier because it is concatenated into the SQL.
    // Column 0 is the id and column 1 the text sync id.
    const std::string sql =
        "SELECT id, sync_id FROM " + quoteIdentifier(table) + " WHERE sync_id IS NOT NULL";
    // QHash::insert replaces an existing key, so if two rows share a sync id, the one the query
    // returns last wins.
    c.forEachRow(sql, {}, [&index](SqlRow &row) { index.insert(row.text(1), row.integer(0)); });
    return index;
}

// An absent reference and an unknown sync id both give none, so callers treat a reference to a
// missing row like a null one.
std::optional<qint64> lookup(const Index &index, const std::optional<QString> &syncId)
{
    if (!syncId)
        return std::nullopt;
    const auto it = index.constFind(*syncId);
    if (it == index.constEnd())
        return std::nullopt;
    return *it;
}

// One record of a reply list, read field by field. A field that is absent or null counts as
// absent; one of another type than expected makes the record unreadable.
class ServerRecord
{
public:
    // The record and the kind are held by reference and pointer, so a ServerRecord must not
    // outlive either. forEachRecord builds a new one for each list element.
    ServerRecord(const Json &record, const char *kind, std::size_t position)
        : m_record(record), m_kind(kind), m_position(position)
    {
        // Fails from the constructor, after the initializer list has set m_kind and m_position, so
        // the message still names the record.
        if (!record.is_object())
            fail("is not a map");
    }

    QString syncId() const
    {
        const auto id = text("sync_id");
        if (!id)
            fail("has no text sync_id");
        return *id;
    }

    // An absent or null is_deleted counts as not deleted; a non-boolean one makes the record
    // unreadable.
    bool isDeleted() const { return flag("is_deleted").value; }

    std::optional<QString> text(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            return std::nullopt;
        if (!value->is_string())
            failField(key, "text");
        const auto &s = value->get_ref<const std::string &>();
        return QString::fromUtf8(s.data(), qsizetype(s.size()));
    }

    std::optional<qint64> integer(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            return std::nullopt;
        // Only JSON integers pass, so 2.0 or "2" fails the record.
        if (!value->is_number_integer())
            failField(key, "an integer");
        return value->get<qint64>();
    }

    // A boolean field: whether it is there, and its value (false when absent).
    struct Flag {
        bool present = false;
        bool value = false;
    };
    Flag flag(const char *key) const
    {
        const Json *value = find(key);
        if (!value)
            return {};
        if (!value->is_boolean())
            failField(key, "a boolean");
        return {true, value->get<bool>()};
    }

private:
    const Json *find(const char *key) const
    {
        const auto it = m_record.find(key);
        // An explicit null is treated exactly like a missing key.
        if (it == m_record.end() || it->is_null())
            return nullptr;
        return &*it;
    }

    [[noreturn]] void fail(const std::string &what) const
    {
        // Positions are zero-based: the fourth item with a numeric title gives "Invalid item
        // record #3 from server: title is not text".
        throw SyncRecordException("Invalid " + std::string(m_kind) + " record #" +
                                  std::to_string(m_position) + " from server: " + what);
    }
    [[noreturn]] void failField(const char *key, const char *type) const
    {
        fail(std::string(key) + " is not " + type);
    }

    const Json &m_record;
    const char *m_kind;
    std::size_t m_position;
};

const Json &listOf(const Json &reply, const char *key)
{
    // A static empty list is returned by reference, so callers can hold a const Json& whether or
    // not the key is there.
    static const Json kEmpty = Json::array();
    const auto it = reply.find(key);
    if (it == reply.end() || it->is_null())
        return kEmpty;
    // For example, "groups": 5 gives "Invalid reply from server: groups is not a list".
    if (!it->is_array())
        throw SyncRecordException("Invalid reply from server: " + std::string(key) +
                                  " is not a list");
    return *it;
}

Filter byId(qint64 id)
{
    return Filter::eq("id", id);
}

// Reads each record of the list in order: a deleted one removes its local row (when there is
// one); any other, unless changed locally meanwhile, goes to `merge` with the local id its sync
// identifier has, if any.
template <typename Table, typename Merge>
void forEachRecord(Connection &c, const Table &table, const Json &list, const char *kind,
                   const Index &known, const QSet<QString> &changedLocally, Merge merge)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ServerRecord record(list[i], kind, i);
        const QString syncId = record.syncId();
        const std::optional<qint64> local = lookup(known, syncId);
        // Deletion is checked before the local-change test, so the reply's deletion wins even over
        // a local edit. A deleted record with no local row is ignored.
        if (record.isDeleted()) {
            if (local)
                c.remove(table, byId(*local));
            continue;
        }
        // A row edited locally after the reply's state was asked for keeps its local values
        // instead of taking the reply's older ones.
        if (changedLocally.contains(syncId))
            continue;
        merge(record, syncId, local);
    }
}

// A field of the reply into a column: an absent field leaves a known row's column as it is and
// gives a new row the type's empty value (empty text, 0, false).
template <typename Slot, typename T>
void fill(Slot &slot, const std::optional<T> &value, bool isNew)
{
    // For example, a sort_order missing from a new record writes 0, and a missing title writes
    // empty text. On a known row, neither column is assigned.
    if (value)
        slot = *value;
    else if (isNew)
        slot = T();
}

template <typename Slot> void fill(Slot &slot, const ServerRecord::Flag &flag, bool isNew)
{
    // A flag that is absent on a new row writes false. On a known row, only a present flag is
    // written.
    if (flag.present || isNew)
        slot = flag.value;
}

// Updates the local row (stamping the update time) or inserts a new one with the sync id.
template <typename Table>
void writeRecord(Connection &c, const Table &table, typename Table::Companion row,
                 const QString &syncId, std::optional<qint64> local, const QDateTime &now)
{
    // An update stamps updatedAt and leaves syncId alone, since the row is found by it already. An
    // insert sets syncId besides the merged fields.
    if (local) {
        row.updatedAt = now;
        c.update(table, row, byId(*local));
    } else {
        row.syncId = std::optional<QString>(syncId);
        c.insert(table, row);
    }
}

void mergeWorkspaces(Connection &c, const Json &list, const Index &known, const QDateTime &now,
                     const QSet<QString> &changedLocally)
{
    const WorkspacesTable table;
    forEachRecord(
        c, table, list, "workspace", known, changedLocally,
        [&](const ServerRecord &record, const QString &syncId, std::optional<qint64> local) {
            // Every field is read before anything is written, so a field of the wrong type fails
            // the record before it touches the table.
            const auto name = record.text("name");
            const auto icon = record.text("icon");
            const auto sortOrder = record.integer("sort_order");
            WorkspacesCompanion row;
            // icon is copied as it is, absent or not, instead of going through fill like name and
            // sort order.
            row.icon = icon;
            fill(row.name, name, !local);
            fill(row.sortOrder, sortOrder, !local);
            writeRecord(c, table, std::move(row), syncId, local, now);
        });
}

void mergeGroups(Connection &c, const Json &list, const Index &known, const Index &workspaces,
                 const QDateTime &now, const QSet<QString> &changedLocally)
{
    const GroupsTable table;
    forEachRecord(
        c, table, list, "group", known, changedLocally,
        [&](const ServerRecord &record, const QString &syncId, std::optional<qint64> local) {
            const auto workspaceSyncId = record.text("workspace_sync_id");
            const auto parentSyncId = record.text("parent_group_sync_id");
            const auto name = record.text("name");
            const auto sortOrder = record.integer("sort_order");
            // workspaces is the index reread after the workspace merge, so a workspace inserted
            // from this same reply resolves here.
            const std::optional<qint64> workspaceId = lookup(workspaces, workspaceSyncId);
            if (!workspaceId)
                return;
            // Only groups that existed before this merge can be parents here.
            const std::optional<qint64> parentId = lookup(known, parentSyncId);
            GroupsCompanion row;
            row.workspaceId = *workspaceId;
            row.parentGroupId = parentId;
            fill(row.name, name, !local);
            fill(row.sortOrder, sortOrder, !local);
            writeRecord(c, table, std::move(row), syncId, local, now);
        });
}

void mergeItems(Connection &c, const Json &list, const Index &known, const Index &workspaces,
                const Index &groups, const QDateTime &now, const QSet<QString> &changedLocally)
{
    const ItemsTable table;
    forEachRecord(
        c, table, list, "item", known, changedLocally,
        [&](const ServerRecord &record, const QString &syncId, std::optional<qint64> local) {
            const auto workspaceSyncId = record.text("workspace_sync_id");
            const auto groupSyncId = record.text("group_sync_id");
            const auto title = record.text("title");
            const auto url = record.text("url");
            const auto icon = record.text("icon");
            const auto sortOrder = record.integer("sort_order");
            const auto isPinned = record.flag("is_pinned");
            const auto isTitleCustom = record.flag("is_title_custom");
            const auto notes = record.text("notes");
            const std::optional<qint64> workspaceId = lookup(workspaces, workspaceSyncId);
            if (!workspaceId)
                return;
            // groups is reread after the group merge, so unlike a group's parent, an item's group
            // may be one this merge inserted. An unresolved group leaves the item at the top
            // level.
            const std::optional<qint64> groupId = lookup(groups, groupSyncId);
            ItemsCompanion row;
            row.workspaceId = *workspaceId;
            row.groupId = groupId;
            row.icon = icon;
            fill(row.title, title, !local);
            fill(row.url, url, !local);
            fill(row.sortOrder, sortOrder, !local);
            fill(row.isPinned, isPinned, !local);
            fill(row.isTitleCustom, isTitleCustom, !local);
            fill(row.notes, notes, !local);
            writeRecord(c, table, std::move(row), syncId, local, now);
        });
}

void mergeOpenStates(Connection &c, const Json &list, const Index &known, const Index &workspaces,
                     const Index &items, const QDateTime &now, const QSet<QString> &changedLocally)
{
    const OpenStatesTable table;
    forEachRecord(
        c, table, list, "open tab", known, changedLocally,
        [&](const ServerRecord &record, const QString &syncId, std::optional<qint64> local) {
            const auto itemSyncId = record.text("item_sync_id");
            const auto workspaceSyncId = record.text("workspace_sync_id");
            const auto mode = record.text("mode");
            const auto sortOrder = record.integer("sort_order");
            const auto lastOpened = record.text("last_opened_at");
            const std::optional<qint64> itemId = lookup(items, itemSyncId);
            const std::optional<qint64> workspaceId = lookup(workspaces, workspaceSyncId);
            // An open tab needs both its item and its workspace; either one missing skips the
            // record.
            if (!itemId || !workspaceId)
                return;
            std::optional<QDateTime> lastOpenedAt;
            // A last_opened_at that does not parse leaves lastOpenedAt empty, so the value falls
            // back to now.
            if (lastOpened)
                lastOpenedAt = parseIsoDateTime(*lastOpened);
            OpenStatesCompanion row;
            row.workspaceId = *workspaceId;
            row.itemId = *itemId;
            // Open-tab fields use value_or rather than fill, so an update without mode or
            // sort_order resets them to kModePermanent and 0.
            row.mode = mode.value_or(kModePermanent);
            row.sortOrder = sortOrder.value_or(0);
            row.lastOpenedAt = lastOpenedAt.value_or(now);
            writeRecord(c, table, std::move(row), syncId, local, now);
        });
}

} // namespace

void mergeServerState(Connection &c, const Json &reply, const QDateTime &localNow,
                      const QSet<QString> &changedLocally)
{
    // The same instant in UTC: it is stored as seconds since the epoch either way, and a UTC
    // date-time converts without consulting the time zone for every record.
    const QDateTime now = localNow.toUTC();
    // Checked before listOf, which looks keys up in the reply as a map.
    if (!reply.is_object())
        throw SyncRecordException("Invalid reply from server: not a map");
    const Json &workspaces = listOf(reply, "workspaces");
    const Json &groups = listOf(reply, "groups");
    const Json &items = listOf(reply, "items");
    const Json &openStates = listOf(reply, "open_states");

    // Taken once, before anything is written.
    const Index knownWorkspaces = readIndex(c, WorkspacesTable::kName);
    const Index knownGroups = readIndex(c, GroupsTable::kName);
    const Index knownItems = readIndex(c, ItemsTable::kName);

    mergeWorkspaces(c, workspaces, knownWorkspaces, now, changedLocally);
    // Reread after the workspace merge so inserted workspaces have ids for references.
    // knownWorkspaces still decides matching, since it was taken before this merge.
    const Index workspaceIds = readIndex(c, WorkspacesTable::kName);

    mergeGroups(c, groups, knownGroups, workspaceIds, now, changedLocally);
    const Index groupIds = readIndex(c, GroupsTable::kName);

    mergeItems(c, items, knownItems, workspaceIds, groupIds, now, changedLocally);
    const Index itemIds = readIndex(c, ItemsTable::kName);
    // Read only after the item merge, so it reflects whatever that merge removed.
    const Index knownOpenStates = readIndex(c, OpenStatesTable::kName);

    mergeOpenStates(c, openStates, knownOpenStates, workspaceIds, itemIds, now, changedLocally);
}

std::optional<QDateTime> parseIsoDateTime(const QString &text)
{
    // Date, then optionally a time (separated by "T" or a space) with an optional fraction,
    // then optionally "Z" or an offset.
    static const QRegularExpression pattern(
        QStringLiteral(R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d))"
                       R"((?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
                       R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const QRegularExpressionMatch m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    // A group that did not take part captures empty text, which toInt reads as 0, so missing
    // minutes or seconds count as 0.
    const auto number = [&m](int group) { return m.captured(group).toInt(); };
    const QDate date(number(1), number(2), number(3));
    int msec = 0;
    if (m.hasCaptured(7))
        msec = QStringView(m.capturedView(7)).left(3).toString().leftJustified(3, u'0').toInt();
    const QTime time(number(4), number(5), number(6), msec);
    // Values out of range, such as month 13 or hour 25, give none instead of an invalid QDateTime.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    if (!m.hasCaptured(8))
        return QDateTime(date, time, Qt::LocalTime);
    int offsetSeconds = 0;
    if (m.hasCaptured(9)) {
        // "Z" sets group 8 without group 9, so the offset stays 0 (UTC). "+05:30" gives 5*3600 +
        // 30*60 = 19800 seconds.
        offsetSeconds = number(10) * 3600 + number(11) * 60;
        if (m.captured(9) == QLatin1String("-"))
            offsetSeconds = -offsetSeconds;
    }
    // Converted to local time, so every result is in the local zone whatever offset the text
    // carried.
    return QDateTime(date, time, Qt::OffsetFromUTC, offsetSeconds).toLocalTime();
}

} // namespace tavlin
