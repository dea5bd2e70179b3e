#pragma once

#include <nlohmann/json.hpp>

namespace tavlin
{

using Json = nlohmann::ordered_json;

// What a masked value is written as.
inline constexpr const char *kSecretMask = "***";

// A copy of the value for logging: the value of every map entry named "password" or "token",
// at any depth (inside lists too), is replaced by kSecretMask.
Json maskSecrets(const Json &value);

} // namespace tavlin
