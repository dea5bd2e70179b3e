#pragma once

#include "data/sql.h"
#include "data/value.h"

#include <nlohmann/json.hpp>

#include <utility>
#include <vector>

namespace SQLite
{
class Statement;
}

namespace tavlin
{

using Json = nlohmann::ordered_json;

// The present slots of a partial row, in column order: column name and value to bind.
using ColumnValues = std::vector<std::pair<const char *, SqlValue>>;

namespace detail
{
template <typename T> void addSlot(ColumnValues &out, const char *column, const Value<T> &slot)
{
    if (slot.present())
        out.emplace_back(column, SqlValue(*slot));
}
} // namespace detail

} // namespace tavlin
