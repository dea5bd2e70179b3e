#pragma once

#include "data/data_test_support.h"
#include "data/repositories/group_repository.h"
#include "data/repositories/item_repository.h"
#include "data/repositories/open_state_repository.h"
#include "data/repositories/workspace_repository.h"
#include "providers/database_provider.h"

#include <memory>

namespace tavlin::test
{

// A fresh database file and the four repositories, with a hook recorder installed on all of
// them (tests that need the hook absent clear it).
struct RepositoryFixture {
    std::unique_ptr<DatabaseProvider> provider;
    HookRecorder hooks;

    void setUp()
    {
        removeDatabaseFiles();
        provider = std::make_unique<DatabaseProvider>();
        hooks.calls.clear();
        installHooks();
    }
    void tearDown()
    {
        provider.reset();
        removeDatabaseFiles();
    }
    void installHooks()
    {
        workspaces().setChangeHook(hooks.hook());
        groups().setChangeHook(hooks.hook());
        items().setChangeHook(hooks.hook());
        openStates().setChangeHook(hooks.hook());
    }
    void clearHooks()
    {
        workspaces().clearChangeHook();
        groups().clearChangeHook();
        items().clearChangeHook();
        openStates().clearChangeHook();
    }

    AppDatabase &db() { return provider->db(); }
    WorkspaceRepository &workspaces() { return provider->workspaceRepo(); }
    GroupRepository &groups() { return provider->groupRepo(); }
    ItemRepository &items() { return provider->itemRepo(); }
    OpenStateRepository &openStates() { return provider->openStateRepo(); }

    Workspace workspace(qint64 id) { return awaitTask(workspaces().getById(id)).value(); }
    Group group(qint64 id) { return awaitTask(groups().getById(id)).value(); }
    Item item(qint64 id) { return awaitTask(items().getById(id)).value(); }

    // Sets a column of a row by hand (to arrange sort orders or old times).
    template <typename Table>
    void set(const Table &table, typename Table::Companion values, qint64 id)
    {
        awaitTask(db().update(table, std::move(values), Filter::eq("id", id)));
    }
};

} // namespace tavlin::test
