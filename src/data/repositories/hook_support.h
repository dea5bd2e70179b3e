#pragma once

// Small helpers shared by the repositories (not part of their interface).

#include "data/change_hook.h"
#include "data/sql.h"

#include <QDateTime>
#include <QString>

#include <optional>

namespace tavlin::detail
{

inline Json jsonText(const QString &text)
{
    return text.toStdString();
}

inline Json jsonText(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json(nullptr);
}

// Calls the hook, when installed, for a row that has a sync identifier. A failure inside the
// hook is logged; it never undoes or fails the write that was reported.
void callHook(const ChangeHook &hook, const char *entity, const std::optional<QString> &syncId,
              const char *action, const Json &data);

// Sort-order and id ordering of every list the repositories give.
inline std::vector<OrderBy> bySortOrder()
{
    return {{"sort_order"}, {"id"}};
}

// The current time for the time columns. Only the instant is stored; taking it in UTC spares a
// conversion to and from local time for every row written.
inline QDateTime now()
{
    return QDateTime::currentDateTimeUtc();
}

} // namespace tavlin::detail
