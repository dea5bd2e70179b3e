#pragma once

#include "data/records.h"
#include "data/repositories/reporting_repository.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <vector>

namespace tavlin
{

// The only writer of open_states: which items are open as browser tabs, in which workspace and
// mode ("preview", "permanent", "pinned"), and in which order. A workspace has at most one
// preview. Apart from openPreview, a tab is found by its item alone.
class OpenStateRepository : public ReportingRepository
{
public:
    explicit OpenStateRepository(AppDatabase &db);

    // Called (once, without arguments) after every reorderByItemIds.
    void setReorderListener(std::function<void()> listener)
    {
        m_reorderListener = std::move(listener);
    }

    // All rows, ascending sort order.
    QCoro::Task<std::vector<OpenState>> getAll();
    QCoro::Task<std::vector<OpenState>> getNonPreview();
    Stream<std::vector<OpenState>> watchAll();
    // The first row of the item (no ordering), or none.
    QCoro::Task<std::optional<OpenState>> getByItemId(qint64 itemId);

    // Replaces the workspace's preview by a new one. Gives the new row's id.
    QCoro::Task<qint64> openPreview(qint64 workspaceId, qint64 itemId);
    // Makes the item's tab permanent, creating it at the end of the workspace when it has none.
    // Gives the row's id.
    QCoro::Task<qint64> openPermanent(qint64 workspaceId, qint64 itemId);
    QCoro::Task<void> pin(qint64 itemId);
    QCoro::Task<void> unpin(qint64 itemId);
    QCoro::Task<void> promoteToPermament(qint64 itemId);
    QCoro::Task<void> close(qint64 itemId);
    // Refreshes the last-opened time; never reported.
    QCoro::Task<void> touch(qint64 itemId);
    // Numbers the tabs of the listed items 1000, 2000, ... in list order.
    QCoro::Task<void> reorderByItemIds(std::vector<qint64> itemIds);

private:
    QCoro::Task<void> setMode(qint64 itemId, QString mode);
    std::function<void()> m_reorderListener;
};

} // namespace tavlin
