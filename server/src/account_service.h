#pragma once

#include "request_error.h"
#include "store.h"
#include "wall_clock.h"

#include <chrono>

namespace tavlin::server
{

struct Registration {
    std::string email; // trimmed, as typed
    std::string emailKey;
    std::string fullName;
    std::string password;
};

struct LoginRequest {
    std::string emailKey;
    std::string password;
};

// Accounts and sessions. Passwords reach this class only to be checked for presence; hashing
// runs elsewhere (PasswordHasher). Tokens are 32 random bytes in hex; only their SHA-256 is
// stored, with an expiry.
class AccountService
{
public:
    AccountService(Store &store, const WallClock &clock, std::chrono::seconds tokenLifetime);

    // Validate a "register" / "login" payload; throw RequestError (-400, -422).
    Registration parseRegistration(const Json &payload) const;
    LoginRequest parseLogin(const Json &payload) const;

    bool emailTaken(const std::string &emailKey);
    std::optional<Account> accountByEmailKey(const std::string &emailKey);

    // Creates the account with its password hash and a session for it; gives the reply
    // { token, user }. Throws RequestError -409 when the e-mail was taken meanwhile.
    Json createAccount(const Registration &registration, const std::string &passwordHash);
    // A new session for the account; gives the reply { token, user }.
    Json startSession(const Account &account);

    // The account whose live session the token names; throws RequestError -401 otherwise.
    qint64 authenticate(const Json &authToken);

    static std::string emailKey(const std::string &email);
    static Json userMap(const Account &account);
    // Marks or unmarks the account with that e-mail as super administrator; false when none.
    static bool setSuperadmin(Store &store, const std::string &email, bool superadmin);

private:
    Store &m_store;
    const WallClock &m_clock;
    std::chrono::seconds m_tokenLifetime;
};

} // namespace tavlin::server
