#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace tavlin
{

// Holds the sign-in token outside the settings file: the platform's credential store, or memory.
// No operation throws: a store that cannot be reached keeps the token in memory instead.
class CredentialStore
{
public:
    virtual ~CredentialStore() = default;
    // The stored token, or none when there is no entry (or no store).
    virtual QCoro::Task<std::optional<QString>> readToken() = 0;
    virtual QCoro::Task<void> writeToken(QString token) = 0;
    virtual QCoro::Task<void> deleteToken() = 0;
};

// Keeps the token in memory for this run only. Used by tests, and where no platform store exists.
class MemoryCredentialStore final : public CredentialStore
{
public:
    QCoro::Task<std::optional<QString>> readToken() override;
    QCoro::Task<void> writeToken(QString token) override;
    QCoro::Task<void> deleteToken() override;

    std::optional<QString> stored() const { return m_token; }

private:
    std::optional<QString> m_token;
};

// How long one request to the platform store may take before the store counts as absent.
inline constexpr std::chrono::milliseconds kCredentialStoreTimeout{5000};

// The platform store (Keychain on macOS, Secret Service on Linux) with a timeout on every call;
// when no store answers it keeps the token in memory for this run.
std::unique_ptr<CredentialStore>
createPlatformCredentialStore(std::chrono::milliseconds timeout = kCredentialStoreTimeout);

} // namespace tavlin
