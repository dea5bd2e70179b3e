#pragma once

#include <QString>

#include <nlohmann/json.hpp>

#include <functional>

namespace tavlin
{

using Json = nlohmann::ordered_json;

// Receives every repository write of a record that has a sync identifier:
// entity ("workspace", "group", "item", "open_state"), the record's sync identifier,
// action ("create", "update", "delete") and the data map (snake_case keys, in a fixed order).
// Called on the UI thread after the write has completed; the repository never waits for what
// the callback starts.
using ChangeHook = std::function<void(const QString &entity, const QString &syncId,
                                      const QString &action, const Json &data)>;

} // namespace tavlin
