/*
 * Validates register and login payloads, creates accounts, issues session tokens and resolves
 * tokens to account ids, working against Store and a WallClock. A token is 32 random bytes written
 * as 64 hex characters. The client receives it raw, while the store keeps only its SHA-256 hex,
 * and authenticate hashes the incoming token the same way to look it up. Bad input surfaces as
 * RequestError with an ErrorCode. E-mails are matched through emailKey, the trimmed lower-case
 * form. Passwords arrive here already hashed for createAccount.
 */
#include "account_service.h"

#include <QDateTime>
#include <QString>

#include <sodium.h>

namespace tavlin::server
{

namespace
{

// Counted in bytes of the UTF-8 string.
constexpr size_t kMaxEmailLength = 254;
constexpr size_t kMaxPasswordBytes = 1024;
// Counted in QString UTF-16 units, not in bytes.
constexpr int kMaxFullNameLength = 200;
constexpr size_t kTokenBytes = 32;
// Longer tokens are rejected without being hashed or looked up.
constexpr size_t kMaxTokenLength = 256;

// The text under `key`, none when absent or nil; RequestError -400 for another type.
std::optional<std::string> optionalText(const Json &payload, const char *key, const char *action)
{
    // A missing key and a null value both give nullopt, which callers turn into "" and so treat
    // like an empty field.
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string())
        throw RequestError(ErrorCode::kBadRequest,
                           std::string(action) + ": " + key + " must be text");
    return it->get<std::string>();
}

std::string trimmed(const std::string &text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

bool plausibleEmail(const std::string &email)
{
    // Needs exactly one '@', neither first nor last, and no space, control character or DEL, while
    // bytes of 0x80 and above pass. For example "a@b" passes, and "@b", "a@" and "a@b@c" fail.
    if (email.size() > kMaxEmailLength)
        return false;
    const auto at = email.find('@');
    if (at == std::string::npos || at == 0 || at + 1 == email.size() ||
        email.find('@', at + 1) != std::string::npos)
        return false;
    for (unsigned char c : email) {
        if (c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

// Deterministic 64-character hex digest, so a token always maps to the same stored key.
std::string hashToken(const std::string &token)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(token.data()), token.size());
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex);
}

std::string newToken()
{
    unsigned char random[kTokenBytes];
    randombytes_buf(random, sizeof random);
    char hex[kTokenBytes * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, random, sizeof random);
    // The raw random bytes are wiped, while the hex copy goes back to the caller.
    sodium_memzero(random, sizeof random);
    return std::string(hex);
}

Json checkedPayload(const Json &payload, const char *action)
{
    // A null payload becomes an empty map, so each required field is then reported as missing with
    // kInvalidField instead of as a bad request.
    if (payload.is_null())
        return Json::object();
    if (!payload.is_object())
        throw RequestError(ErrorCode::kBadRequest, std::string(action) + ": data must be a map");
    return payload;
}

} // namespace

AccountService::AccountService(Store &store, const WallClock &clock,
                               std::chrono::seconds tokenLifetime)
    : m_store(store), m_clock(clock), m_tokenLifetime(tokenLifetime)
{
    // libsodium must be initialised before any hashing or random bytes are used, and a failure
    // stops construction.
    if (sodium_init() < 0)
        throw std::runtime_error("libsodium could not be initialised");
}

std::string AccountService::emailKey(const std::string &email)
{
    return QString::fromStdString(trimmed(email)).toLower().toStdString();
}

Registration AccountService::parseRegistration(const Json &rawPayload) const
{
    const Json payload = checkedPayload(rawPayload, "register");
    Registration r;
    // The plausibility check runs on the trimmed address in its original case.
    r.email = trimmed(optionalText(payload, "email", "register").value_or(""));
    if (r.email.empty())
        throw RequestError(ErrorCode::kInvalidField, "Email is required");
    if (!plausibleEmail(r.email))
        throw RequestError(ErrorCode::kInvalidField, "Email address is not valid");
    r.emailKey = emailKey(r.email);
    // The password is never trimmed, and its limit is counted in bytes.
    r.password = optionalText(payload, "password", "register").value_or("");
    if (r.password.empty())
        throw RequestError(ErrorCode::kInvalidField, "Password is required");
    if (r.password.size() > kMaxPasswordBytes)
        throw RequestError(ErrorCode::kInvalidField, "Password is too long");
    r.fullName = trimmed(optionalText(payload, "full_name", "register").value_or(""));
    if (r.fullName.empty())
        throw RequestError(ErrorCode::kInvalidField, "Full name is required");
    if (QString::fromStdString(r.fullName).size() > kMaxFullNameLength)
        throw RequestError(ErrorCode::kInvalidField, "Full name is too long");
    return r;
}

LoginRequest AccountService::parseLogin(const Json &rawPayload) const
{
    const Json payload = checkedPayload(rawPayload, "login");
    LoginRequest r;
    // Login applies no plausibility check, and an address that is empty after trimming is
    // rejected.
    r.emailKey = emailKey(optionalText(payload, "email", "login").value_or(""));
    r.password = optionalText(payload, "password", "login").value_or("");
    if (r.emailKey.empty() || r.password.empty())
        throw RequestError(ErrorCode::kInvalidField, "Email and password are required");
    // An overlong password gets the same failure as wrong credentials, not a field error.
    if (r.password.size() > kMaxPasswordBytes)
        throw RequestError(ErrorCode::kLoginFailed, "Invalid email or password");
    return r;
}

bool AccountService::emailTaken(const std::string &emailKey)
{
    return m_store.accountByEmailKey(emailKey).has_value();
}

std::optional<Account> AccountService::accountByEmailKey(const std::string &emailKey)
{
    return m_store.accountByEmailKey(emailKey);
}

Json AccountService::createAccount(const Registration &registration,
                                   const std::string &passwordHash)
{
    const auto id = m_store.insertAccount(registration.email, registration.emailKey, passwordHash,
                                          registration.fullName, m_clock.nowSecsSinceEpoch());
    // An empty id from insertAccount is reported as kEmailTaken, even after emailTaken said the
    // address was free.
    if (!id)
        throw RequestError(ErrorCode::kEmailTaken, "An account with this email already exists");
    const auto account = m_store.accountById(*id);
    if (!account)
        throw std::runtime_error("account vanished after insert");
    // A new account is signed in at once.
    return startSession(*account);
}

Json AccountService::startSession(const Account &account)
{
    const qint64 now = m_clock.nowSecsSinceEpoch();
    // Expired sessions are purged on every sign-in.
    m_store.deleteExpiredSessions(now);
    const std::string token = newToken();
    // Expiry is now plus the lifetime in seconds: now 1000 with a one-hour lifetime stores 4600.
    m_store.insertSession(hashToken(token), account.id, now, now + m_tokenLifetime.count());
    Json data = Json::object();
    data["token"] = token;
    data["user"] = userMap(account);
    return data;
}

qint64 AccountService::authenticate(const Json &authToken)
{
    // A value that is not text, or is empty, asks the client to sign in, while an oversize,
    // unknown or expired token falls through to the second error.
    if (!authToken.is_string() || authToken.get_ref<const std::string &>().empty())
        throw RequestError(ErrorCode::kUnauthorized, "Unauthorized: sign in first");
    const auto &token = authToken.get_ref<const std::string &>();
    if (token.size() <= kMaxTokenLength) {
        if (auto account = m_store.sessionAccount(hashToken(token), m_clock.nowSecsSinceEpoch()))
            return *account;
    }
    throw RequestError(ErrorCode::kUnauthorized, "Unauthorized: invalid or expired token");
}

Json AccountService::userMap(const Account &account)
{
    Json user = Json::object();
    user["id"] = account.id;
    user["email"] = account.email;
    user["full_name"] = account.fullName;
    user["superadmin"] = account.superadmin;
    // Seconds since the epoch are shown as UTC ISO text, so 0 becomes "1970-01-01T00:00:00Z".
    user["created_at"] = QDateTime::fromSecsSinceEpoch(account.createdAt, QTimeZone::utc())
                             .toString(Qt::ISODate)
                             .toStdString();
    return user;
}

bool AccountService::setSuperadmin(Store &store, const std::string &email, bool superadmin)
{
    // The address goes through emailKey, so the admin command matches regardless of case and
    // surrounding spaces.
    return store.setSuperadmin(emailKey(email), superadmin);
}

} // namespace tavlin::server
