/*
 * Carries out the item reads and writes on AppDatabase. Writes run as jobs on a Connection; once a
 * job is awaited, report() receives JSON that names related rows by their sync ids rather than
 * their local ids. Insert and moveTo place the item after the highest sort order among its new
 * siblings, plus 1000. insert and moveTo check for a change hook before the job, so the sync-id
 * lookups happen only when a hook exists. They check again after the await, when the report is
 * built.
 */
#include "data/repositories/item_repository.h"

#include "data/repositories/reporting_repository_jobs.h"
#include "data/sync_id.h"

namespace tavlin
{

using namespace detail;

namespace
{

// Used for the sort-order maximum. A groupId of nullopt stands for the top level of the workspace.
Filter siblingsOf(qint64 workspaceId, std::optional<qint64> groupId)
{
    return Filter::eq("workspace_id", workspaceId) && Filter::eq("group_id", groupId);
}

// The query as a literal part of a LIKE pattern: the user's "%", "_" and "\" match themselves.
QString escapeLike(const QString &text)
{
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar ch : text) {
        // Each special character gets a backslash before it. For example, 50%_off becomes
        // 50\%\_off.
        if (ch == u'\\' || ch == u'%' || ch == u'_')
            escaped += u'\\';
        escaped += ch;
    }
    return escaped;
}

// Gives none when the workspace row is missing.
std::optional<QString> syncIdOf(Connection &c, const WorkspacesTable &table, qint64 id)
{
    const auto row = c.selectOne(table, Filter::eq("id", id));
    return row ? row->syncId : std::nullopt;
}

std::optional<QString> syncIdOf(Connection &c, const GroupsTable &table, std::optional<qint64> id)
{
    // No group means no lookup: the top level has no sync id.
    if (!id)
        return std::nullopt;
    const auto row = c.selectOne(table, Filter::eq("id", *id));
    return row ? row->syncId : std::nullopt;
}

} // namespace

ItemRepository::ItemRepository(AppDatabase &db) : ReportingRepository(db, "item") {}

Stream<std::vector<Item>> ItemRepository::watchAll()
{
    return m_db.watch(m_db.items, {{}, bySortOrder()});
}

QCoro::Task<std::optional<Item>> ItemRepository::getById(qint64 id)
{
    return m_db.selectOne(m_db.items, Filter::eq("id", id));
}

QCoro::Task<std::vector<Item>> ItemRepository::getByGroupId(qint64 groupId)
{
    return m_db.select(m_db.items, {Filter::eq("group_id", groupId)});
}

QCoro::Task<std::vector<Item>> ItemRepository::getByWorkspaceId(qint64 workspaceId)
{
    return m_db.select(m_db.items, {Filter::eq("workspace_id", workspaceId)});
}

QCoro::Task<std::optional<Item>> ItemRepository::getByUrl(QString url)
{
    return m_db.selectOne(m_db.items, Filter::eq("url", url));
}

QCoro::Task<std::vector<Item>> ItemRepository::search(QString query)
{
    // Wrapped in % on both sides to match anywhere in the text. The query a_b becomes %a\_b%, and
    // an empty query becomes %%.
    const QString pattern = QLatin1Char('%') + escapeLike(query) + QLatin1Char('%');
    const Filter where = Filter::like("title", pattern) || Filter::like("url", pattern) ||
                         Filter::like("notes", pattern);
    // Search results are ordered by title and then by id, not by sort order.
    return m_db.select(m_db.items, {where, {{"title"}, {"id"}}});
}

QCoro::Task<qint64> ItemRepository::insert(QString title, QString url, qint64 workspaceId,
                                           std::optional<qint64> groupId,
                                           std::optional<QString> icon)
{
    // Generated before the job and captured, so the stored row and the report carry the same sync
    // id.
    const QString syncId = newSyncId();
    struct Inserted {
        qint64 id;
        qint64 sortOrder;
        std::optional<QString> workspaceSyncId;
        std::optional<QString> groupSyncId;
    };
    // Read before the job so the two sync-id lookups inside it run only when a hook exists. The
    // check at the report is made again after the await. If a hook is installed in between, the
    // report goes out with null workspace and group sync ids.
    const bool wantsReport = hasChangeHook();
    const auto items = m_db.items;
    const auto groups = m_db.groups;
    const auto workspaces = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
        // Example: with top-level siblings at 1000 and 2000, the new item gets 3000; with no
        // siblings it gets 1000.
        const qint64 sortOrder =
            c.max(items, "sort_order", siblingsOf(workspaceId, groupId)).value_or(0) + 1000;
        const qint64 id = c.insert(items, {.workspaceId = workspaceId,
                                           .groupId = groupId,
                                           .title = title,
                                           .url = url,
                                           .icon = icon,
                                           .syncId = syncId,
                                           .sortOrder = sortOrder});
        Inserted r{id, sortOrder, {}, {}};
        if (wantsReport) {
            r.workspaceSyncId = syncIdOf(c, workspaces, workspaceId);
            r.groupSyncId = syncIdOf(c, groups, groupId);
        }
        return r;
    });
    const Inserted row = co_await std::move(job);

    if (hasChangeHook()) {
        Json data = Json::object();
        data["workspace_sync_id"] = jsonText(row.workspaceSyncId);
        data["group_sync_id"] = jsonText(row.groupSyncId);
        data["title"] = jsonText(title);
        data["url"] = jsonText(url);
        data["icon"] = jsonText(icon);
        data["sort_order"] = row.sortOrder;
        report(syncId, "create", std::move(data));
    }
    co_return row.id;
}

QCoro::Task<void> ItemRepository::updateItem(qint64 id, QString title, std::optional<QString> url,
                                             std::optional<QString> notes,
                                             std::optional<bool> isTitleCustom)
{
    // The title and updatedAt are always written. The url, notes and flag are written only when
    // given, so this call cannot clear them.
    ItemsCompanion change{.title = title, .updatedAt = now()};
    if (url)
        change.url = *url;
    if (notes)
        change.notes = *notes;
    if (isTitleCustom)
        change.isTitleCustom = *isTitleCustom;
    const auto table = m_db.items;
    auto job = m_db.run([=](Connection &c) {
        c.update(table, change, Filter::eq("id", id));
        // Read back only for the sync id. An unknown id updates no row, gives none and skips the
        // report.
        return c.selectOne(table, Filter::eq("id", id));
    });
    const auto after = co_await std::move(job);
    if (!after)
        co_return;
    Json data = Json::object();
    // The report lists the same fields that were given to the update.
    data["title"] = jsonText(title);
    if (url)
        data["url"] = jsonText(*url);
    if (notes)
        data["notes"] = jsonText(*notes);
    if (isTitleCustom)
        data["is_title_custom"] = *isTitleCustom;
    report(after->syncId, "update", std::move(data));
}

QCoro::Task<void> ItemRepository::markTitleCustom(qint64 id)
{
    const auto table = m_db.items;
    auto job = m_db.run([=](Connection &c) {
        // Read before the update, for its sync id. An unknown id gives none, and no report is
        // sent.
        auto row = c.selectOne(table, Filter::eq("id", id));
        c.update(table, {.isTitleCustom = true, .updatedAt = now()}, Filter::eq("id", id));
        return row;
    });
    const auto before = co_await std::move(job);
    if (!before)
        co_return;
    Json data = Json::object();
    data["is_title_custom"] = true;
    report(before->syncId, "update", std::move(data));
}

QCoro::Task<void> ItemRepository::updateFromBrowser(qint64 id, std::optional<QString> title,
                                                    std::optional<QString> url)
{
    struct Outcome {
        std::optional<QString> syncId;
        std::optional<QString> title; // none when absent or dropped
    };
    const auto table = m_db.items;
    auto job = m_db.run([=](Connection &c) -> std::optional<Outcome> {
        const auto item = c.selectOne(table, Filter::eq("id", id));
        if (!item)
            return std::nullopt;
        // A title the user typed is never replaced by the page's.
        const std::optional<QString> newTitle = item->isTitleCustom ? std::nullopt : title;
        // updatedAt is written even when both title and url end up absent.
        ItemsCompanion change{.updatedAt = now()};
        if (newTitle)
            change.title = *newTitle;
        if (url)
            change.url = *url;
        c.update(table, change, Filter::eq("id", id));
        return Outcome{item->syncId, newTitle};
    });
    const auto outcome = co_await std::move(job);
    if (!outcome)
        co_return;
    Json data = Json::object();
    if (url)
        data["url"] = jsonText(*url);
    if (outcome->title)
        data["title"] = jsonText(*outcome->title);
    // When nothing but the time changed, no report is sent.
    if (!data.empty())
        report(outcome->syncId, "update", std::move(data));
}

QCoro::Task<void> ItemRepository::moveTo(qint64 id, qint64 targetWorkspaceId,
                                         std::optional<qint64> newGroupId)
{
    struct Moved {
        std::optional<Item> item;
        std::optional<QString> workspaceSyncId;
        std::optional<QString> groupSyncId;
    };
    const bool wantsReport = hasChangeHook();
    const auto items = m_db.items;
    const auto groups = m_db.groups;
    const auto workspaces = m_db.workspaces;
    auto job = m_db.run([=](Connection &c) {
        // Counts the siblings at the target. When the item stays where it is, its own sort order
        // is in the maximum, so it moves to the end.
        const qint64 sortOrder =
            c.max(items, "sort_order", siblingsOf(targetWorkspaceId, newGroupId)).value_or(0) +
            1000;
        c.update(items,
                 {.workspaceId = targetWorkspaceId,
                  .groupId = newGroupId,
                  .sortOrder = sortOrder,
                  .updatedAt = now()},
                 Filter::eq("id", id));
        // An unknown id updates nothing; the read then gives none, and the report is skipped.
        Moved m{c.selectOne(items, Filter::eq("id", id)), {}, {}};
        // The sync-id lookups run only when a report can follow: a hook was present and the item
        // has a sync id.
        if (wantsReport && m.item && m.item->syncId) {
            m.workspaceSyncId = syncIdOf(c, workspaces, targetWorkspaceId);
            m.groupSyncId = syncIdOf(c, groups, newGroupId);
        }
        return m;
    });
    const Moved moved = co_await std::move(job);
    if (!moved.item || !hasChangeHook())
        co_return;
    Json data = Json::object();
    data["workspace_sync_id"] = jsonText(moved.workspaceSyncId);
    data["group_sync_id"] = jsonText(moved.groupSyncId);
    data["sort_order"] = moved.item->sortOrder;
    report(moved.item->syncId, "update", std::move(data));
}

QCoro::Task<void> ItemRepository::reorder(std::vector<qint64> ids)
{
    return renumber(m_db.items, "id", std::move(ids), Renumbering::OneTransaction);
}

QCoro::Task<int> ItemRepository::remove(qint64 id)
{
    return removeRow(m_db.items, "id", id);
}

QCoro::Task<int> ItemRepository::deleteByGroupId(qint64 groupId)
{
    const auto table = m_db.items;
    // The deletions are reported from a separate select that runs before the delete. The two are
    // separate jobs, not one transaction.
    if (hasChangeHook()) {
        auto job = m_db.select(table, {Filter::eq("group_id", groupId)});
        const auto doomed = co_await std::move(job);
        for (const Item &item : doomed)
            report(item.syncId, "delete", Json::object());
    }
    auto readJob = m_db.remove(table, Filter::eq("group_id", groupId));
    // Gives the count of deleted rows as the remove job returns it.
    co_return co_await std::move(readJob);
}

} // namespace tavlin
