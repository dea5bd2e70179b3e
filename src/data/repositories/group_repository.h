#pragma once

#include "data/records.h"
#include "data/repositories/reporting_repository.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <vector>

namespace tavlin
{

// Reads and writes the groups table. Siblings are the groups with the same workspace and parent.
class GroupRepository : public ReportingRepository
{
public:
    explicit GroupRepository(AppDatabase &db);

    // All groups of all workspaces, ascending sort order.
    Stream<std::vector<Group>> watchAll();
    QCoro::Task<std::optional<Group>> getById(qint64 id);
    // Direct children only, in no defined order.
    QCoro::Task<std::vector<qint64>> getChildGroupIds(qint64 id);

    // A new group starts at the top level of its workspace. Throws InvalidDataException for a
    // name outside 1 to 255 characters, DatabaseException for an unknown workspace.
    QCoro::Task<qint64> insert(qint64 workspaceId, QString name);
    QCoro::Task<void> rename(qint64 id, QString name);
    // Deletes the group only: its items move to the top level of the workspace, its child
    // groups stay. Gives 0 or 1.
    QCoro::Task<int> remove(qint64 id);
    QCoro::Task<void> reorder(std::vector<qint64> ids);
    // Moves the group (with everything below it) to the end of the target sibling list. A
    // target parent that is the group itself or lies below it throws InvalidDataException and
    // changes nothing.
    QCoro::Task<void> moveTo(qint64 groupId, qint64 targetWorkspaceId,
                             std::optional<qint64> newParentGroupId = std::nullopt);
};

} // namespace tavlin
