#pragma once

#include "services/session_manager.h"
#include "services/sync/ws_client.h"

#include <QCoro/QCoroTask>
#include <QString>

namespace tavlin
{

// Signs in and registers over the sync connection, and keeps or forgets the session
// (token and user) in the settings store.
class AuthService
{
public:
    AuthService(WsClient &client, SessionManager &session);

    // Sends auth/email/login {email, password}; saves the reply's text "token" and map "user".
    // A failed request is passed on unchanged and nothing is saved. Gives the reply's data.
    QCoro::Task<Json> login(QString email, QString password);
    // Sends auth/email/register {email, password, full_name}; saves as login() does.
    QCoro::Task<Json> registerAccount(QString email, QString fullName, QString password);
    // Forgets the token, the user and the time of the last full sync, in that order.
    QCoro::Task<void> logout();

private:
    // Sends the sign-in request and keeps the session it gives.
    QCoro::Task<Json> signIn(QString subAction, Json payload);
    QCoro::Task<void> keepSession(Json data);

    WsClient &m_client;
    SessionManager &m_session;
};

} // namespace tavlin
