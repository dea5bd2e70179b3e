#pragma once

#include "data/records.h"
#include "data/repositories/reporting_repository.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace tavlin
{

// Reads and writes the items table. Siblings are the items with the same workspace and group
// (no group: the top level of the workspace).
class ItemRepository : public ReportingRepository
{
public:
    explicit ItemRepository(AppDatabase &db);

    // All items of all workspaces, ascending sort order.
    Stream<std::vector<Item>> watchAll();
    QCoro::Task<std::optional<Item>> getById(qint64 id);
    QCoro::Task<std::vector<Item>> getByGroupId(qint64 groupId);
    QCoro::Task<std::vector<Item>> getByWorkspaceId(qint64 workspaceId);
    // One item whose url equals the text exactly, or none.
    QCoro::Task<std::optional<Item>> getByUrl(QString url);
    // Items whose title, url or notes contain the query (ASCII letters case-insensitive; "%"
    // and "_" are literal characters), ascending title. An empty query finds every item.
    QCoro::Task<std::vector<Item>> search(QString query);

    QCoro::Task<qint64> insert(QString title, QString url, qint64 workspaceId,
                               std::optional<qint64> groupId = std::nullopt,
                               std::optional<QString> icon = std::nullopt);
    QCoro::Task<void> updateItem(qint64 id, QString title, std::optional<QString> url = {},
                                 std::optional<QString> notes = {},
                                 std::optional<bool> isTitleCustom = {});
    QCoro::Task<void> markTitleCustom(qint64 id);
    // The browser's report of the item's tab; the title is ignored while the user's own title
    // stands (isTitleCustom).
    QCoro::Task<void> updateFromBrowser(qint64 id, std::optional<QString> title,
                                        std::optional<QString> url);
    QCoro::Task<void> moveTo(qint64 id, qint64 targetWorkspaceId,
                             std::optional<qint64> newGroupId = std::nullopt);
    QCoro::Task<void> reorder(std::vector<qint64> ids);
    // Deletes the item and its open tabs. Gives 0 or 1.
    QCoro::Task<int> remove(qint64 id);
    // Reports the deletions first, then deletes the group's items. Gives the number deleted.
    QCoro::Task<int> deleteByGroupId(qint64 groupId);
};

} // namespace tavlin
