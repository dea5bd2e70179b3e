#pragma once

#include "data/tables/table_support.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavlin
{

// A row of "workspaces".
struct Workspace {
    qint64 id = 0;
    QString name;
    std::optional<QString> icon;
    std::optional<QString> syncId;
    qint64 sortOrder = 0;
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const Workspace &) const = default;

    // Keys in field order; date-times as milliseconds since the epoch.
    Json toJson() const;
    static Workspace fromJson(const Json &json);
};

// A partial row of "workspaces"; absent slots are left alone (update) or take their default
// (insert).
struct WorkspacesCompanion {
    Value<qint64> id{};
    Value<QString> name{};
    Value<std::optional<QString>> icon{};
    Value<std::optional<QString>> syncId{};
    Value<qint64> sortOrder{};
    Value<QDateTime> createdAt{};
    Value<QDateTime> updatedAt{};

    bool operator==(const WorkspacesCompanion &) const = default;
};

struct WorkspacesTable {
    using Record = Workspace;
    using Companion = WorkspacesCompanion;
    static constexpr TableId kId = TableId::Workspaces;
    static constexpr const char *kName = "workspaces";

    static const char *createSql();
    static const char *selectColumns(); // every column, in record field order
    static Workspace read(SqlRow &row);
    static ColumnValues values(const WorkspacesCompanion &row);
    // Throws InvalidDataException when a present name is not 1 to 255 UTF-16 units long.
    static void validate(const WorkspacesCompanion &row);
};

} // namespace tavlin
