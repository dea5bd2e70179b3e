/*
 * Maps group rows between three forms: the SQL table, JSON, and the column values used for writes.
 * read takes columns by position, so its indexes must follow the order given in selectColumns.
 * toJson writes camelCase keys, and fromJson reads those same keys. Validation checks only the
 * name.
 */
#include "data/tables/groups_table.h"

#include "data/connection.h"

namespace tavlin
{

using namespace detail;

Json Group::toJson() const
{
    Json json = Json::object();
    json["id"] = id;
    json["workspaceId"] = workspaceId;
    json["parentGroupId"] = detail::toJson(parentGroupId);
    json["syncId"] = detail::toJson(syncId);
    json["name"] = detail::toJson(name);
    json["sortOrder"] = sortOrder;
    json["createdAt"] = detail::toJson(createdAt);
    json["updatedAt"] = detail::toJson(updatedAt);
    return json;
}

Group Group::fromJson(const Json &json)
{
    return Group{
        .id = json.at("id").get<qint64>(),
        .workspaceId = json.at("workspaceId").get<qint64>(),
        .parentGroupId = optionalIntFromJson(json, "parentGroupId"),
        .syncId = optionalTextFromJson(json, "syncId"),
        .name = textFromJson(json, "name"),
        .sortOrder = json.at("sortOrder").get<qint64>(),
        .createdAt = dateTimeFromJson(json, "createdAt"),
        .updatedAt = dateTimeFromJson(json, "updatedAt"),
    };
}

const char *GroupsTable::createSql()
{
    // Deleting a workspace deletes its groups through the cascade. Both timestamps default to the
    // current time in whole Unix seconds, which is the form dateTime reads back.
    return R"(CREATE TABLE IF NOT EXISTS "groups" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "workspace_id" INTEGER NOT NULL REFERENCES "workspaces" ("id") ON DELETE CASCADE,
  "parent_group_id" INTEGER NULL,
  "sync_id" TEXT NULL,
  "name" TEXT NOT NULL,
  "sort_order" INTEGER NOT NULL DEFAULT 0,
  "created_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
  "updated_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))
))";
}

const char *GroupsTable::selectColumns()
{
    return R"("id", "workspace_id", "parent_group_id", "sync_id", "name", "sort_order", )"
           R"("created_at", "updated_at")";
}

Group GroupsTable::read(SqlRow &row)
{
    // Indexes 0 to 7 follow the column order in selectColumns; adding a column means changing both
    // lists.
    return Group{
        .id = row.integer(0),
        .workspaceId = row.integer(1),
        .parentGroupId = row.optionalInteger(2),
        .syncId = row.optionalText(3),
        .name = row.text(4),
        .sortOrder = row.integer(5),
        .createdAt = row.dateTime(6),
        .updatedAt = row.dateTime(7),
    };
}

ColumnValues GroupsTable::values(const GroupsCompanion &row)
{
    ColumnValues out;
    // Each companion field is handed to addSlot under its snake_case column name.
    addSlot(out, "id", row.id);
    addSlot(out, "workspace_id", row.workspaceId);
    addSlot(out, "parent_group_id", row.parentGroupId);
    addSlot(out, "sync_id", row.syncId);
    addSlot(out, "name", row.name);
    addSlot(out, "sort_order", row.sortOrder);
    addSlot(out, "created_at", row.createdAt);
    addSlot(out, "updated_at", row.updatedAt);
    return out;
}

void GroupsTable::validate(const GroupsCompanion &row)
{
    // Only the name is checked; other fields are accepted as given.
    validateName(row.name);
}

} // namespace tavlin
