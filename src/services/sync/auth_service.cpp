/*
 * Signs in or registers with one auth/email request and stores what the reply carries in
 * SessionManager; logout clears the stored session. login and registerAccount only build the
 * payload and hand it to signIn. signIn awaits WsClient's reply before keepSession runs, so a
 * request that throws leaves the stored session untouched.
 */
#include "services/sync/auth_service.h"

namespace tavlin
{

namespace
{
const QString kService = QStringLiteral("auth");
const QString kAction = QStringLiteral("email");
} // namespace

AuthService::AuthService(WsClient &client, SessionManager &session)
    : m_client(client), m_session(session)
{
}

QCoro::Task<Json> AuthService::login(QString email, QString password)
{
    Json payload = Json::object();
    payload["email"] = email.toStdString();
    payload["password"] = password.toStdString();
    return signIn(QStringLiteral("login"), std::move(payload));
}

QCoro::Task<Json> AuthService::registerAccount(QString email, QString fullName, QString password)
{
    Json payload = Json::object();
    payload["email"] = email.toStdString();
    payload["password"] = password.toStdString();
    payload["full_name"] = fullName.toStdString();
    return signIn(QStringLiteral("register"), std::move(payload));
}

QCoro::Task<Json> AuthService::signIn(QString subAction, Json payload)
{
    auto request = m_client.sendWithSubAction(kService, kAction, subAction, std::move(payload));
    Json data = co_await std::move(request);
    auto keep = keepSession(data);
    co_await std::move(keep);
    co_return data;
}

// The token is saved before the user, each awaited in turn. A token that is not text or a user
// that is not a map is skipped without an error, so the sign-in still succeeds.
QCoro::Task<void> AuthService::keepSession(Json data)
{
    if (auto token = data.find("token"); token != data.end() && token->is_string()) {
        auto save = m_session.saveSyncToken(QString::fromStdString(token->get<std::string>()));
        co_await std::move(save);
    }
    if (auto user = data.find("user"); user != data.end() && user->is_object()) {
        auto save = m_session.saveSyncUser(*user);
        co_await std::move(save);
    }
}

QCoro::Task<void> AuthService::logout()
{
    co_await m_session.saveSyncToken(std::nullopt);
    co_await m_session.saveSyncUser(std::nullopt);
    co_await m_session.saveLastSyncAt(std::nullopt);
}

} // namespace tavlin
