#pragma once

#include "data/sql.h"
#include "data/value.h"

#include <QDateTime>
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

#include <tuple>
#include <utility>
#include <vector>

namespace tavlin
{

class SqlRow;

using Json = nlohmann::ordered_json;

// The present slots of a partial row, in column order: column name and value to bind.
using ColumnValues = std::vector<std::pair<const char *, SqlValue>>;

namespace detail
{
template <typename T> void addSlot(ColumnValues &out, const char *column, const Value<T> &slot)
{
    if (slot.present())
        out.emplace_back(std::piecewise_construct, std::forward_as_tuple(column),
                         std::forward_as_tuple(*slot));
}

// JSON form of record fields: texts, integers, nulls; date-times as milliseconds since the epoch.
Json toJson(const QString &text);
Json toJson(const std::optional<QString> &text);
Json toJson(const std::optional<qint64> &value);
Json toJson(const QDateTime &time);
QString textFromJson(const Json &json, const char *key);
std::optional<QString> optionalTextFromJson(const Json &json, const char *key);
std::optional<qint64> optionalIntFromJson(const Json &json, const char *key);
QDateTime dateTimeFromJson(const Json &json, const char *key);

// Names of workspaces and groups: 1 to 255 UTF-16 code units (InvalidDataException otherwise).
void validateName(const Value<QString> &name);
} // namespace detail

} // namespace tavlin
