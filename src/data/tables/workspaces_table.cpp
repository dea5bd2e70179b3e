/*
 * Maps workspace rows between three forms. read builds the record from a SELECT of selectColumns.
 * toJson and fromJson build and parse the JSON form. values() builds the column and value list of
 * a partial row for inserts and updates. createSql declares the table, and validate checks only
 * the name.
 */
#include "data/tables/workspaces_table.h"

#include "data/connection.h"

namespace tavlin
{

using namespace detail;

Json Workspace::toJson() const
{
    // Json is an ordered_json, so keys come out in the order they are assigned here.
    Json json = Json::object();
    json["id"] = id;
    json["name"] = detail::toJson(name);
    json["icon"] = detail::toJson(icon);
    json["syncId"] = detail::toJson(syncId);
    json["sortOrder"] = sortOrder;
    json["createdAt"] = detail::toJson(createdAt);
    json["updatedAt"] = detail::toJson(updatedAt);
    return json;
}

Workspace Workspace::fromJson(const Json &json)
{
    return Workspace{
        .id = json.at("id").get<qint64>(),
        .name = textFromJson(json, "name"),
        .icon = optionalTextFromJson(json, "icon"),
        .syncId = optionalTextFromJson(json, "syncId"),
        .sortOrder = json.at("sortOrder").get<qint64>(),
        .createdAt = dateTimeFromJson(json, "createdAt"),
        .updatedAt = dateTimeFromJson(json, "updatedAt"),
    };
}

const char *WorkspacesTable::createSql()
{
    // A created_at or updated_at left out of an insert defaults to Unix seconds at insert time.
    return R"(CREATE TABLE IF NOT EXISTS "workspaces" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "name" TEXT NOT NULL,
  "icon" TEXT NULL,
  "sync_id" TEXT NULL,
  "sort_order" INTEGER NOT NULL DEFAULT 0,
  "created_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
  "updated_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))
))";
}

const char *WorkspacesTable::selectColumns()
{
    return R"("id", "name", "icon", "sync_id", "sort_order", "created_at", "updated_at")";
}

Workspace WorkspacesTable::read(SqlRow &row)
{
    // The indices 0 to 6 must match the column order of selectColumns.
    return Workspace{
        .id = row.integer(0),
        .name = row.text(1),
        .icon = row.optionalText(2),
        .syncId = row.optionalText(3),
        .sortOrder = row.integer(4),
        .createdAt = row.dateTime(5),
        .updatedAt = row.dateTime(6),
    };
}

ColumnValues WorkspacesTable::values(const WorkspacesCompanion &row)
{
    ColumnValues out;
    // Only present slots are added. An absent id lets SQLite assign one on insert, and an update
    // touches only the listed columns.
    addSlot(out, "id", row.id);
    addSlot(out, "name", row.name);
    addSlot(out, "icon", row.icon);
    addSlot(out, "sync_id", row.syncId);
    addSlot(out, "sort_order", row.sortOrder);
    addSlot(out, "created_at", row.createdAt);
    addSlot(out, "updated_at", row.updatedAt);
    return out;
}

void WorkspacesTable::validate(const WorkspacesCompanion &row)
{
    validateName(row.name);
}

} // namespace tavlin
