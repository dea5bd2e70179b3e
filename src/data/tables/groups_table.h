#pragma once

#include "data/tables/table_support.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavlin
{

// A row of "groups". parentGroupId is none at the top level of the workspace.
struct Group {
    qint64 id = 0;
    qint64 workspaceId = 0;
    std::optional<qint64> parentGroupId;
    std::optional<QString> syncId;
    QString name;
    qint64 sortOrder = 0;
    QDateTime createdAt;
    QDateTime updatedAt;

    bool operator==(const Group &) const = default;

    Json toJson() const;
    static Group fromJson(const Json &json);
};

struct GroupsCompanion {
    Value<qint64> id{};
    Value<qint64> workspaceId{};
    Value<std::optional<qint64>> parentGroupId{};
    Value<std::optional<QString>> syncId{};
    Value<QString> name{};
    Value<qint64> sortOrder{};
    Value<QDateTime> createdAt{};
    Value<QDateTime> updatedAt{};

    bool operator==(const GroupsCompanion &) const = default;
};

struct GroupsTable {
    using Record = Group;
    using Companion = GroupsCompanion;
    static constexpr TableId kId = TableId::Groups;
    static constexpr const char *kName = "groups";

    static const char *createSql();
    static const char *selectColumns();
    static Group read(SqlRow &row);
    static ColumnValues values(const GroupsCompanion &row);
    // Throws InvalidDataException when a present name is not 1 to 255 UTF-16 units long.
    static void validate(const GroupsCompanion &row);
};

} // namespace tavlin
