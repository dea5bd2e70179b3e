/*
 * Describes open tabs in three forms. OpenState is a full row that converts to and from JSON.
 * OpenStatesCompanion is a partial row whose present slots values() turns into column and value
 * pairs. OpenStatesTable groups the table id and name, the create statement, the column list and
 * the row reader.
 */
#pragma once

#include "data/tables/table_support.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavlin
{

// Modes of an open tab, as stored in open_states.mode.
inline const QString kModePreview = QStringLiteral("preview");
inline const QString kModePermanent = QStringLiteral("permanent");
inline const QString kModePinned = QStringLiteral("pinned");

// A row of "open_states": an item open as a browser tab of a workspace.
struct OpenState {
    qint64 id = 0;
    qint64 workspaceId = 0;
    qint64 itemId = 0;
    // Null in the database and null in JSON both map to std::nullopt.
    std::optional<QString> syncId;
    QString mode;
    // The schema upgrade renumbers this per workspace as 1000, 2000, ..., oldest opened first.
    qint64 sortOrder = 0;
    QDateTime lastOpenedAt;
    QDateTime createdAt;
    QDateTime updatedAt;

    // The defaulted comparison covers every field, timestamps included.
    bool operator==(const OpenState &) const = default;

    Json toJson() const;
    static OpenState fromJson(const Json &json);
};

struct OpenStatesCompanion {
    Value<qint64> id{};
    Value<qint64> workspaceId{};
    Value<qint64> itemId{};
    Value<std::optional<QString>> syncId{};
    Value<QString> mode{};
    Value<qint64> sortOrder{};
    Value<QDateTime> lastOpenedAt{};
    Value<QDateTime> createdAt{};
    Value<QDateTime> updatedAt{};

    bool operator==(const OpenStatesCompanion &) const = default;
};

struct OpenStatesTable {
    using Record = OpenState;
    using Companion = OpenStatesCompanion;
    static constexpr TableId kId = TableId::OpenStates;
    static constexpr const char *kName = "open_states";

    static const char *createSql();
    static const char *selectColumns();
    static OpenState read(SqlRow &row);
    static ColumnValues values(const OpenStatesCompanion &row);
    // No checks for open states, unlike workspaces, whose name is validated.
    static void validate(const OpenStatesCompanion &) {}
};

} // namespace tavlin
