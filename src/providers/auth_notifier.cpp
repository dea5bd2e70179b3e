/*
 * Tracks the sign-in state. initialize derives it from the saved token and user. login and
 * registerAccount share signIn, which moves to loading, connects the socket if needed, calls the
 * auth service, and ends authenticated or unauthenticated with an error text. logout disconnects
 * and clears the user and error. Each transition sets its fields before emitting changed. The
 * coroutines check a QPointer after each suspension, so nothing is touched once the notifier is
 * gone.
 */
#include "providers/auth_notifier.h"

#include <QPointer>

#include <exception>

namespace tavlin
{

QString authStateName(AuthState state)
{
    switch (state) {
    case AuthState::initial:
        return QStringLiteral("initial");
    case AuthState::loading:
        return QStringLiteral("loading");
    case AuthState::authenticated:
        return QStringLiteral("authenticated");
    case AuthState::unauthenticated:
        return QStringLiteral("unauthenticated");
    }
    // Reached only for a value outside the four enumerators.
    return QStringLiteral("unknown");
}

AuthNotifier::AuthNotifier(AuthService &auth, SessionManager &session, WsClient &client,
                           QObject *parent)
    : QObject(parent), m_auth(auth), m_session(session), m_client(client)
{
}

void AuthNotifier::initialize()
{
    const std::optional<QString> token = m_session.syncToken();
    std::optional<Json> user = m_session.syncUser();
    // A saved user with an empty token still counts as signed out.
    if (token && !token->isEmpty() && user) {
        m_user = std::move(user);
        m_state = AuthState::authenticated;
    } else {
        m_state = AuthState::unauthenticated;
    }
    Q_EMIT changed();
}

bool AuthNotifier::isSuperAdmin() const
{
    // Example: {"superadmin": true} gives true; "true" as a string, a missing key or a null user
    // gives false.
    if (!m_user || !m_user->is_object())
        return false;
    const auto it = m_user->find("superadmin");
    return it != m_user->end() && it->is_boolean() && it->get<bool>();
}

QCoro::Task<void> AuthNotifier::login(QString email, QString password)
{
    return signIn(Request::login, std::move(email), QString(), std::move(password));
}

QCoro::Task<void> AuthNotifier::registerAccount(QString email, QString fullName, QString password)
{
    return signIn(Request::registration, std::move(email), std::move(fullName),
                  std::move(password));
}

QCoro::Task<void> AuthNotifier::ensureConnected()
{
    if (m_client.state() != WsConnectionState::connected)
        co_await m_client.connect();
}

QCoro::Task<void> AuthNotifier::signIn(Request request, QString email, QString fullName,
                                       QString password)
{
    // The notifier may be destroyed while the coroutine is suspended; self becomes null then.
    QPointer<AuthNotifier> self(this);
    m_state = AuthState::loading;
    // Clears the previous error so listeners in the loading state do not see a stale message.
    m_error.reset();
    Q_EMIT changed();

    std::optional<Json> reply;
    std::optional<QString> failure;
    // Failures in connecting or signing in become an error text, so the task itself never throws.
    try {
        co_await ensureConnected();
        if (!self)
            co_return;
        if (request == Request::login)
            reply = co_await m_auth.login(email, password);
        else
            reply = co_await m_auth.registerAccount(email, fullName, password);
    } catch (const std::exception &e) {
        failure = QString::fromUtf8(e.what());
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    if (!self)
        co_return;

    if (failure) {
        m_error = failure;
        m_state = AuthState::unauthenticated;
    } else {
        // reply is set whenever no failure was caught, so dereferencing it here is valid.
        const auto user = reply->find("user");
        // A reply without a "user" object still ends authenticated, with no user.
        m_user =
            user != reply->end() && user->is_object() ? std::optional<Json>(*user) : std::nullopt;
        m_state = AuthState::authenticated;
    }
    Q_EMIT changed();
}

QCoro::Task<void> AuthNotifier::logout()
{
    QPointer<AuthNotifier> self(this);
    // The connection is closed before the service's logout is awaited.
    m_client.disconnect();
    // An exception here leaves the state, user and error unchanged.
    co_await m_auth.logout();
    if (!self)
        co_return;
    m_user.reset();
    m_error.reset();
    m_state = AuthState::unauthenticated;
    Q_EMIT changed();
}

} // namespace tavlin
