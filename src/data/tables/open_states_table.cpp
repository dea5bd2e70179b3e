/*
 * Maps open-state rows between three forms: the SQL table, JSON, and the column values used for
 * writes. read takes columns by position in the order listed in selectColumns, and toJson and
 * fromJson share camelCase keys. The mode is plain text; the table does not check it against a
 * fixed set.
 */
#include "data/tables/open_states_table.h"

#include "data/connection.h"

namespace tavlin
{

using namespace detail;

Json OpenState::toJson() const
{
    Json json = Json::object();
    json["id"] = id;
    json["workspaceId"] = workspaceId;
    json["itemId"] = itemId;
    json["syncId"] = detail::toJson(syncId);
    json["mode"] = detail::toJson(mode);
    json["sortOrder"] = sortOrder;
    json["lastOpenedAt"] = detail::toJson(lastOpenedAt);
    json["createdAt"] = detail::toJson(createdAt);
    json["updatedAt"] = detail::toJson(updatedAt);
    return json;
}

OpenState OpenState::fromJson(const Json &json)
{
    return OpenState{
        .id = json.at("id").get<qint64>(),
        .workspaceId = json.at("workspaceId").get<qint64>(),
        .itemId = json.at("itemId").get<qint64>(),
        .syncId = optionalTextFromJson(json, "syncId"),
        .mode = textFromJson(json, "mode"),
        .sortOrder = json.at("sortOrder").get<qint64>(),
        .lastOpenedAt = dateTimeFromJson(json, "lastOpenedAt"),
        .createdAt = dateTimeFromJson(json, "createdAt"),
        .updatedAt = dateTimeFromJson(json, "updatedAt"),
    };
}

const char *OpenStatesTable::createSql()
{
    // Deleting a workspace or an item deletes its open states through the cascades. A row inserted
    // without a mode becomes a preview. The three timestamps default to the current time in whole
    // Unix seconds.
    return R"(CREATE TABLE IF NOT EXISTS "open_states" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "workspace_id" INTEGER NOT NULL REFERENCES "workspaces" ("id") ON DELETE CASCADE,
  "item_id" INTEGER NOT NULL REFERENCES "items" ("id") ON DELETE CASCADE,
  "sync_id" TEXT NULL,
  "mode" TEXT NOT NULL DEFAULT 'preview',
  "sort_order" INTEGER NOT NULL DEFAULT 0,
  "last_opened_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
  "created_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
  "updated_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))
))";
}

const char *OpenStatesTable::selectColumns()
{
    return R"("id", "workspace_id", "item_id", "sync_id", "mode", "sort_order", )"
           R"("last_opened_at", "created_at", "updated_at")";
}

OpenState OpenStatesTable::read(SqlRow &row)
{
    // Indexes 0 to 8 follow selectColumns; columns 6 to 8 are converted from stored seconds.
    return OpenState{
        .id = row.integer(0),
        .workspaceId = row.integer(1),
        .itemId = row.integer(2),
        .syncId = row.optionalText(3),
        .mode = row.text(4),
        .sortOrder = row.integer(5),
        .lastOpenedAt = row.dateTime(6),
        .createdAt = row.dateTime(7),
        .updatedAt = row.dateTime(8),
    };
}

ColumnValues OpenStatesTable::values(const OpenStatesCompanion &row)
{
    ColumnValues out;
    // Each companion field is handed to addSlot under its snake_case column name.
    addSlot(out, "id", row.id);
    addSlot(out, "workspace_id", row.workspaceId);
    addSlot(out, "item_id", row.itemId);
    addSlot(out, "sync_id", row.syncId);
    addSlot(out, "mode", row.mode);
    addSlot(out, "sort_order", row.sortOrder);
    addSlot(out, "last_opened_at", row.lastOpenedAt);
    addSlot(out, "created_at", row.createdAt);
    addSlot(out, "updated_at", row.updatedAt);
    return out;
}

} // namespace tavlin
