#include "services/credential_store.h"

namespace tavlin
{

QCoro::Task<std::optional<QString>> MemoryCredentialStore::readToken()
{
    // A copy: g++ 12 moves from a member named in co_return.
    std::optional<QString> token = m_token;
    co_return token;
}

QCoro::Task<void> MemoryCredentialStore::writeToken(QString token)
{
    m_token = std::move(token);
    co_return;
}

QCoro::Task<void> MemoryCredentialStore::deleteToken()
{
    m_token.reset();
    co_return;
}

} // namespace tavlin
