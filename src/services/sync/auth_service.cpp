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
    Json data = co_await m_client.sendWithSubAction(kService, kAction, QStringLiteral("login"),
                                                    std::move(payload));
    co_await keepSession(data);
    co_return data;
}

QCoro::Task<Json> AuthService::registerAccount(QString email, QString fullName, QString password)
{
    Json payload = Json::object();
    payload["email"] = email.toStdString();
    payload["password"] = password.toStdString();
    payload["full_name"] = fullName.toStdString();
    Json data = co_await m_client.sendWithSubAction(kService, kAction, QStringLiteral("register"),
                                                    std::move(payload));
    co_await keepSession(data);
    co_return data;
}

QCoro::Task<void> AuthService::keepSession(Json data)
{
    if (auto token = data.find("token"); token != data.end() && token->is_string())
        co_await m_session.saveSyncToken(QString::fromStdString(token->get<std::string>()));
    if (auto user = data.find("user"); user != data.end() && user->is_object())
        co_await m_session.saveSyncUser(*user);
}

QCoro::Task<void> AuthService::logout()
{
    co_await m_session.saveSyncToken(std::nullopt);
    co_await m_session.saveSyncUser(std::nullopt);
    co_await m_session.saveLastSyncAt(std::nullopt);
}

} // namespace tavlin
