/*
 * Maps item rows between three forms: the SQL table, JSON, and the column values used for writes.
 * read takes columns by position, in the order given in selectColumns. toJson and fromJson share
 * camelCase keys, and booleans appear in JSON as true or false. The booleans are stored as 0 or 1,
 * which the table's CHECK constraints enforce.
 */
#include "data/tables/items_table.h"

#include "data/connection.h"

namespace tavlin
{

using namespace detail;

Json Item::toJson() const
{
    Json json = Json::object();
    json["id"] = id;
    json["workspaceId"] = workspaceId;
    json["groupId"] = detail::toJson(groupId);
    json["title"] = detail::toJson(title);
    json["url"] = detail::toJson(url);
    json["icon"] = detail::toJson(icon);
    json["syncId"] = detail::toJson(syncId);
    json["sortOrder"] = sortOrder;
    json["isPinned"] = isPinned;
    json["isTitleCustom"] = isTitleCustom;
    json["notes"] = detail::toJson(notes);
    json["createdAt"] = detail::toJson(createdAt);
    json["updatedAt"] = detail::toJson(updatedAt);
    return json;
}

Item Item::fromJson(const Json &json)
{
    return Item{
        .id = json.at("id").get<qint64>(),
        .workspaceId = json.at("workspaceId").get<qint64>(),
        .groupId = optionalIntFromJson(json, "groupId"),
        .title = textFromJson(json, "title"),
        .url = textFromJson(json, "url"),
        .icon = optionalTextFromJson(json, "icon"),
        .syncId = optionalTextFromJson(json, "syncId"),
        .sortOrder = json.at("sortOrder").get<qint64>(),
        .isPinned = json.at("isPinned").get<bool>(),
        .isTitleCustom = json.at("isTitleCustom").get<bool>(),
        .notes = textFromJson(json, "notes"),
        .createdAt = dateTimeFromJson(json, "createdAt"),
        .updatedAt = dateTimeFromJson(json, "updatedAt"),
    };
}

const char *ItemsTable::createSql()
{
    // Deleting a workspace deletes its items. Deleting a group sets group_id to NULL, which moves
    // its items to the workspace's top level. Title, URL and notes default to empty text, and both
    // flags default to 0.
    return R"(CREATE TABLE IF NOT EXISTS "items" (
  "id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT,
  "workspace_id" INTEGER NOT NULL REFERENCES "workspaces" ("id") ON DELETE CASCADE,
  "group_id" INTEGER NULL REFERENCES "groups" ("id") ON DELETE SET NULL,
  "title" TEXT NOT NULL DEFAULT '',
  "url" TEXT NOT NULL DEFAULT '',
  "icon" TEXT NULL,
  "sync_id" TEXT NULL,
  "sort_order" INTEGER NOT NULL DEFAULT 0,
  "is_pinned" INTEGER NOT NULL DEFAULT 0 CHECK ("is_pinned" IN (0, 1)),
  "is_title_custom" INTEGER NOT NULL DEFAULT 0 CHECK ("is_title_custom" IN (0, 1)),
  "notes" TEXT NOT NULL DEFAULT '',
  "created_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER)),
  "updated_at" INTEGER NOT NULL DEFAULT (CAST(strftime('%s', CURRENT_TIMESTAMP) AS INTEGER))
))";
}

const char *ItemsTable::selectColumns()
{
    return R"("id", "workspace_id", "group_id", "title", "url", "icon", "sync_id", "sort_order", )"
           R"("is_pinned", "is_title_custom", "notes", "created_at", "updated_at")";
}

Item ItemsTable::read(SqlRow &row)
{
    // Indexes 0 to 12 follow selectColumns. The flags become true for any stored value other than
    // 0.
    return Item{
        .id = row.integer(0),
        .workspaceId = row.integer(1),
        .groupId = row.optionalInteger(2),
        .title = row.text(3),
        .url = row.text(4),
        .icon = row.optionalText(5),
        .syncId = row.optionalText(6),
        .sortOrder = row.integer(7),
        .isPinned = row.integer(8) != 0,
        .isTitleCustom = row.integer(9) != 0,
        .notes = row.text(10),
        .createdAt = row.dateTime(11),
        .updatedAt = row.dateTime(12),
    };
}

ColumnValues ItemsTable::values(const ItemsCompanion &row)
{
    ColumnValues out;
    // The booleans go to addSlot as bool; SqlValue turns them into 0 or 1, which the CHECK
    // constraints require.
    addSlot(out, "id", row.id);
    addSlot(out, "workspace_id", row.workspaceId);
    addSlot(out, "group_id", row.groupId);
    addSlot(out, "title", row.title);
    addSlot(out, "url", row.url);
    addSlot(out, "icon", row.icon);
    addSlot(out, "sync_id", row.syncId);
    addSlot(out, "sort_order", row.sortOrder);
    addSlot(out, "is_pinned", row.isPinned);
    addSlot(out, "is_title_custom", row.isTitleCustom);
    addSlot(out, "notes", row.notes);
    addSlot(out, "created_at", row.createdAt);
    addSlot(out, "updated_at", row.updatedAt);
    return out;
}

} // namespace tavlin
