#pragma once

#include <string>

namespace tavlin::server
{

// Cost of the argon2id password hash. `minimal` exists for tests only: it keeps a test run fast
// and must never serve real accounts.
enum class PasswordHashing { interactive, minimal };

// Password hashing with argon2id (libsodium's string form, which carries its own salt and
// limits). Thread-safe; the server runs it off its event loop.
class PasswordHasher
{
public:
    explicit PasswordHasher(PasswordHashing cost = PasswordHashing::interactive);

    // Throws std::runtime_error when the hash cannot be made (out of memory).
    std::string hash(const std::string &password) const;
    bool verify(const std::string &hash, const std::string &password) const;

    // A hash of a random password, checked in place of a missing account's hash, so that a login
    // with an unknown e-mail takes as long as one with a wrong password.
    const std::string &decoyHash() const;

private:
    PasswordHashing m_cost;
    std::string m_decoy;
};

} // namespace tavlin::server
