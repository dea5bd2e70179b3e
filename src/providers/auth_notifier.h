#pragma once

#include "services/session_manager.h"
#include "services/sync/auth_service.h"
#include "services/sync/ws_client.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

namespace tavlin
{

enum class AuthState { initial, loading, authenticated, unauthenticated };

QString authStateName(AuthState state);

// The sign-in state the account dialog, the sync button and the sync controller follow.
// changed() is emitted (synchronously, to listeners in the order they connected) after every
// change of state, user or error.
class AuthNotifier : public QObject
{
    Q_OBJECT
public:
    AuthNotifier(AuthService &auth, SessionManager &session, WsClient &client,
                 QObject *parent = nullptr);

    // Signed in when a non-empty token and a user were saved; signed out otherwise.
    void initialize();

    // Never throw: a failure ends unauthenticated with error() set to its text.
    QCoro::Task<void> login(QString email, QString password);
    QCoro::Task<void> registerAccount(QString email, QString fullName, QString password);
    // Closes the connection, forgets the saved session and ends unauthenticated. Throws when the
    // settings cannot be written.
    QCoro::Task<void> logout();

    AuthState state() const { return m_state; }
    const std::optional<Json> &user() const { return m_user; }
    const std::optional<QString> &error() const { return m_error; }
    bool isAuthenticated() const { return m_state == AuthState::authenticated; }
    // True exactly when the user's "superadmin" is the boolean true.
    bool isSuperAdmin() const;

Q_SIGNALS:
    void changed();

private:
    enum class Request { login, registration };
    QCoro::Task<void> signIn(Request request, QString email, QString fullName, QString password);
    QCoro::Task<void> ensureConnected();

    AuthService &m_auth;
    SessionManager &m_session;
    WsClient &m_client;
    AuthState m_state = AuthState::initial;
    std::optional<Json> m_user;
    std::optional<QString> m_error;
};

} // namespace tavlin
