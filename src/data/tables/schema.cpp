/*
 * Brings the database file to AppDatabase::kSchemaVersion. readSchemaVersion reads SQLite's
 * user_version. migrateSchema creates every table in an empty file, or runs the upgrade steps for
 * an older one. It then writes the new version inside the same transaction. The steps add up: a
 * file at version 2 runs the steps for 3, 4, 5 and 6, in that order.
 */
#include "data/tables/schema.h"

#include "data/app_database.h"
#include "data/connection.h"

namespace tavlin
{

namespace
{

void createTables(Connection &c)
{
    c.execute(WorkspacesTable::createSql());
    c.execute(GroupsTable::createSql());
    c.execute(ItemsTable::createSql());
    c.execute(OpenStatesTable::createSql());
}

// Open tabs numbered 1000, 2000, ... per workspace, oldest first (ties by id).
constexpr const char *kRenumberOpenStates = R"(WITH ranked AS (
  SELECT id,
    ROW_NUMBER() OVER (
      PARTITION BY workspace_id
      ORDER BY last_opened_at ASC, id ASC
    ) * 1000 AS new_order
  FROM open_states
)
UPDATE open_states SET sort_order = (
  SELECT new_order FROM ranked WHERE ranked.id = open_states.id
))";

void upgrade(Connection &c, int from)
{
    // Each guard compares against the starting version, so every step runs at most once per
    // migration.
    if (from < 2)
        c.execute(R"(ALTER TABLE "items" ADD COLUMN "is_title_custom" INTEGER NOT NULL )"
                  R"(DEFAULT 0 CHECK ("is_title_custom" IN (0, 1)))");
    if (from < 3) {
        c.execute(R"(ALTER TABLE "workspaces" ADD COLUMN "sync_id" TEXT NULL)");
        c.execute(R"(ALTER TABLE "groups" ADD COLUMN "sync_id" TEXT NULL)");
        c.execute(R"(ALTER TABLE "items" ADD COLUMN "sync_id" TEXT NULL)");
    }
    if (from < 4)
        c.execute(R"(ALTER TABLE "open_states" ADD COLUMN "sync_id" TEXT NULL)");
    if (from < 5) {
        // Some files of this version already carry the column; that is fine.
        try {
            // Any DatabaseException from this statement is swallowed, not just a duplicate column,
            // and the migration goes on.
            c.execute(R"(ALTER TABLE "open_states" ADD COLUMN "sort_order" INTEGER NOT NULL )"
                      R"(DEFAULT 0)");
        } catch (const DatabaseException &) {
        }
    }
    // Example: tabs of one workspace opened at times 3 (id 7), 3 (id 9) and 5 get sort orders
    // 1000, 2000 and 3000.
    if (from < 6)
        c.execute(kRenumberOpenStates);
}

} // namespace

int readSchemaVersion(Connection &c)
{
    int version = 0;
    // With no row returned the version stays 0, which counts as a new file.
    c.forEachRow("PRAGMA user_version", {},
                 [&version](SqlRow &row) { version = int(row.integer(0)); });
    return version;
}

void migrateSchema(Connection &c)
{
    const int from = readSchemaVersion(c);
    // An up-to-date file returns here, with no transaction and no write.
    if (from == AppDatabase::kSchemaVersion)
        return;
    c.transaction([from](Connection &tx) {
        if (from == 0)
            createTables(tx);
        else if (from < AppDatabase::kSchemaVersion)
            upgrade(tx, from);
        tx.execute("PRAGMA user_version = " + std::to_string(AppDatabase::kSchemaVersion));
    });
    // Nothing of the program has seen the tables yet: no announcement.
    c.takeChanged();
}

} // namespace tavlin
