/*
 * Wraps libsodium's argon2id string hashing. The constructor initialises libsodium and throws if
 * that fails. It then hashes 32 random bytes into the decoy, so the decoy costs as much as a real
 * hash, and wipes the random input afterwards.
 */
#include "password_hasher.h"

#include <sodium.h>

#include <stdexcept>

namespace tavlin::server
{

PasswordHasher::PasswordHasher(PasswordHashing cost) : m_cost(cost)
{
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
    unsigned char random[32];
    randombytes_buf(random, sizeof random);
    m_decoy = hash(std::string(reinterpret_cast<const char *>(random), sizeof random));
    sodium_memzero(random, sizeof random);
}

std::string PasswordHasher::hash(const std::string &password) const
{
    const bool minimal = m_cost == PasswordHashing::minimal;
    char out[crypto_pwhash_STRBYTES];
    // The minimal cost uses libsodium's lowest limits, otherwise the interactive ones. The output
    // string carries the algorithm, limits and salt, so verify needs no cost setting.
    if (crypto_pwhash_str_alg(out, password.data(), password.size(),
                              minimal ? crypto_pwhash_argon2id_OPSLIMIT_MIN
                                      : crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                              minimal ? crypto_pwhash_argon2id_MEMLIMIT_MIN
                                      : crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw std::runtime_error("password hashing failed (out of memory)");
    return std::string(out);
}

bool PasswordHasher::verify(const std::string &hash, const std::string &password) const
{
    // Any nonzero result, including one for a malformed hash string, counts as a mismatch.
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

const std::string &PasswordHasher::decoyHash() const
{
    return m_decoy;
}

} // namespace tavlin::server
