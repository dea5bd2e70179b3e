/*
 * Creates the database first, then each repository with a reference to it. Members are destroyed
 * in reverse order, so the repositories go before the database.
 */
#include "providers/database_provider.h"

namespace tavlin
{

DatabaseProvider::DatabaseProvider()
    : m_db(std::make_unique<AppDatabase>()),
      m_workspaceRepo(std::make_unique<WorkspaceRepository>(*m_db)),
      m_groupRepo(std::make_unique<GroupRepository>(*m_db)),
      m_itemRepo(std::make_unique<ItemRepository>(*m_db)),
      m_openStateRepo(std::make_unique<OpenStateRepository>(*m_db))
{
}

DatabaseProvider::~DatabaseProvider() = default;

} // namespace tavlin
