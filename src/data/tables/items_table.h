/*
 * Declares the item record, a companion that wraps each field in Value for writes, and the table
 * description. The shared repository jobs use the table's static members, such as Record and
 * validate. The shown writes fill only the companion fields they change.
 */
#pragma once

#include "data/tables/table_support.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavlin
{

// A row of "items". groupId none: at the top level of the workspace.
struct Item {
    qint64 id = 0;
    qint64 workspaceId = 0;
    std::optional<qint64> groupId;
    QString title;
    QString url;
    std::optional<QString> icon;
    // None for rows without an identifier; the change hook is not called for such rows.
    std::optional<QString> syncId;
    qint64 sortOrder = 0;
    // Stored as 0 or 1.
    bool isPinned = false;
    bool isTitleCustom = false;
    QString notes;
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const Item &) const = default;

    Json toJson() const;
    static Item fromJson(const Json &json);
};

// Mirrors Item field by field; ItemsTable::values turns it into column values.
struct ItemsCompanion {
    Value<qint64> id{};
    Value<qint64> workspaceId{};
    Value<std::optional<qint64>> groupId{};
    Value<QString> title{};
    Value<QString> url{};
    Value<std::optional<QString>> icon{};
    Value<std::optional<QString>> syncId{};
    Value<qint64> sortOrder{};
    Value<bool> isPinned{};
    Value<bool> isTitleCustom{};
    Value<QString> notes{};
    Value<QDateTime> createdAt{};
    Value<QDateTime> updatedAt{};

    bool operator==(const ItemsCompanion &) const = default;
};

// Gives the templates a table's record type, identifier, name, SQL text, row reader and column
// mapper.
struct ItemsTable {
    using Record = Item;
    using Companion = ItemsCompanion;
    static constexpr TableId kId = TableId::Items;
    static constexpr const char *kName = "items";

    static const char *createSql();
    static const char *selectColumns();
    static Item read(SqlRow &row);
    static ColumnValues values(const ItemsCompanion &row);
    // Accepts every item, so code that calls Table::validate also works for items.
    static void validate(const ItemsCompanion &) {}
};

} // namespace tavlin
