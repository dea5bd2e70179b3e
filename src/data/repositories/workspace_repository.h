#pragma once

#include "data/change_hook.h"
#include "data/records.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace tavlin
{

class AppDatabase;

// Reads and writes the workspaces table. New workspaces go to the end (largest sort order + 1000)
// and get a fresh sync identifier; every write of a workspace with a sync identifier is reported
// to the change hook, when one is installed.
class WorkspaceRepository
{
public:
    explicit WorkspaceRepository(AppDatabase &db);

    void setChangeHook(ChangeHook hook) { m_hook = std::move(hook); }
    void clearChangeHook() { m_hook = nullptr; }
    bool hasChangeHook() const { return static_cast<bool>(m_hook); }

    // All workspaces, ascending sort order.
    QCoro::Task<std::vector<Workspace>> getAll();
    Stream<std::vector<Workspace>> watchAll();
    QCoro::Task<std::optional<Workspace>> getById(qint64 id);

    // Throws InvalidDataException for a name outside 1 to 255 characters. Gives the new id.
    QCoro::Task<qint64> insert(QString name);
    QCoro::Task<void> rename(qint64 id, QString name);
    // Deletes the workspace; its groups, items and open tabs go with it. Gives 0 or 1.
    QCoro::Task<int> remove(qint64 id);
    // Numbers the listed workspaces 1000, 2000, ... in list order, in one transaction.
    QCoro::Task<void> reorder(std::vector<qint64> ids);

private:
    void report(const std::optional<QString> &syncId, const char *action, Json data) const;

    AppDatabase &m_db;
    ChangeHook m_hook;
};

} // namespace tavlin
