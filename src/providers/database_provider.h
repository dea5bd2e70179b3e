#pragma once

#include "data/app_database.h"
#include "data/repositories/group_repository.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"

#include <memory>

namespace tavlin
{

// Holds the database and its four repositories for the life of the process. The database file
// is opened by the first statement, not here.
class DatabaseProvider
{
public:
    DatabaseProvider();
    ~DatabaseProvider();
    DatabaseProvider(const DatabaseProvider &) = delete;
    DatabaseProvider &operator=(const DatabaseProvider &) = delete;

    AppDatabase &db() const { return *m_db; }
    WorkspaceRepository &workspaceRepo() const { return *m_workspaceRepo; }
    GroupRepository &groupRepo() const { return *m_groupRepo; }
    ItemRepository &itemRepo() const { return *m_itemRepo; }
    OpenStateRepository &openStateRepo() const { return *m_openStateRepo; }

private:
    std::unique_ptr<AppDatabase> m_db;
    std::unique_ptr<WorkspaceRepository> m_workspaceRepo;
    std::unique_ptr<GroupRepository> m_groupRepo;
    std::unique_ptr<ItemRepository> m_itemRepo;
    std::unique_ptr<OpenStateRepository> m_openStateRepo;
};

} // namespace tavlin
