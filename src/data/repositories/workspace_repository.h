#pragma once

#include "data/records.h"
#include "data/repositories/reporting_repository.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace tavlin
{

// Reads and writes the workspaces table. New workspaces go to the end (largest sort order + 1000)
// and get a fresh sync identifier; every write of a workspace with a sync identifier is reported
// to the change hook, when one is installed.
class WorkspaceRepository : public ReportingRepository
{
public:
    explicit WorkspaceRepository(AppDatabase &db);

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
};

} // namespace tavlin
