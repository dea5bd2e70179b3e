#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace tavlin::server
{

using Json = nlohmann::ordered_json;

// Error codes sent in the `code` of an error reply. The app signs out on -401 only.
namespace ErrorCode
{
inline constexpr int kBadRequest = -400;   // a frame or payload of the wrong shape or type
inline constexpr int kUnauthorized = -401; // missing, unknown or expired token
inline constexpr int kLoginFailed = -403;  // wrong e-mail or password (never tells which)
inline constexpr int kUnknownAction = -404;
inline constexpr int kEmailTaken = -409;
inline constexpr int kInvalidField = -422; // a required account field missing or invalid
inline constexpr int kInternal = -500;
} // namespace ErrorCode

// A request that cannot be served; becomes an error reply { code, msg }.
class RequestError : public std::runtime_error
{
public:
    RequestError(int code, const std::string &message) : std::runtime_error(message), m_code(code)
    {
    }
    int code() const { return m_code; }

private:
    int m_code;
};

} // namespace tavlin::server
