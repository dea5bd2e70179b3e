/*
 * Builds a masked copy of a JSON value for logs by rebuilding maps and lists recursively and
 * copying every other value unchanged.
 */
#include "services/sync/secret_mask.h"

namespace tavlin
{

Json maskSecrets(const Json &value)
{
    if (value.is_object()) {
        Json masked = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            // Keys must match exactly, so "Password" is not masked. A matching entry is replaced
            // whole, even when its value is a map or list.
            if (it.key() == "password" || it.key() == "token")
                masked[it.key()] = kSecretMask;
            else
                masked[it.key()] = maskSecrets(it.value());
        }
        return masked;
    }
    if (value.is_array()) {
        Json masked = Json::array();
        for (const auto &element : value)
            masked.push_back(maskSecrets(element));
        return masked;
    }
    return value;
}

} // namespace tavlin
