/*
 * Tests the sign-in flow from end to end. Each test gets a ScriptableSyncServer on a local socket,
 * a SessionManager over the real settings file with an in-memory credential store, and a WsClient,
 * AuthService and AuthNotifier that build() layers on top of them. Every changed signal from the
 * notifier appends its state to m_notified, so a test can compare the exact sequence of states.
 * The tests cover the frame sent for login and register, what is saved and read back from disk,
 * failures that keep an earlier session, start-up from saved values, and sign-out cutting off a
 * pending request.
 */
#include "providers/auth_notifier.h"
#include "services/credential_store.h"
#include "services/session_manager.h"
#include "services/sync/auth_service.h"
#include "services/sync/ws_client.h"

#include "harness/json_compare.h"
#include "harness/scriptable_sync_server.h"
#include "harness/sync_test_printers.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QFile>
#include <QTcpServer>
#include <QtTest/QTest>

using namespace tavlin;
using tavlin::test::awaitTask;
using tavlin::test::deadPort;
using tavlin::test::ScriptableSyncServer;

Q_DECLARE_METATYPE(tavlin::Json)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace
{

// The user that replies return. Its superadmin value of true is what makes isSuperAdmin hold in
// the sign-in rows and in the first start-up row.
const Json kUser = Json{{"id", 7}, {"email", "ada@example.com"}, {"superadmin", true}};

} // namespace

// The sign-in flow over a real local socket and a real settings file.
class AuthTest : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScriptableSyncServer> m_server;
    // Does not own the store. It points into the store owned by m_session, so it is valid only
    // until cleanup resets m_session.
    MemoryCredentialStore *m_credentials = nullptr;
    std::unique_ptr<SessionManager> m_session;
    std::unique_ptr<WsClient> m_client;
    std::unique_ptr<AuthService> m_auth;
    std::unique_ptr<AuthNotifier> m_notifier;
    QList<AuthState> m_notified;

    // Replaces the client, auth service and notifier so they use the given endpoint, and keeps
    // m_session and its saved values. signInFailures calls it a second time to point the client at
    // a dead port. The old notifier is destroyed along with its connection to changed.
    void build(const QString &endpoint)
    {
        WsClientOptions options;
        options.endpoint = endpoint;
        options.logging = true;
        options.reconnectTimer = [](int) { return 60000; }; // no retry during a test
        m_client = std::make_unique<WsClient>(
            [session = m_session.get()] { return session->syncToken(); }, options);
        m_auth = std::make_unique<AuthService>(*m_client, *m_session);
        m_notifier = std::make_unique<AuthNotifier>(*m_auth, *m_session, *m_client);
        m_notified.clear();
        connect(m_notifier.get(), &AuthNotifier::changed, this,
                [this] { m_notified << m_notifier->state(); });
    }

    // Builds a new SessionManager that loads from the settings file, to show that values were
    // written to disk and not only kept in memory. Its credential store is new and empty, so the
    // check covers only what the file holds.
    std::unique_ptr<SessionManager> reloadedSession()
    {
        auto session = std::make_unique<SessionManager>(std::make_unique<MemoryCredentialStore>());
        awaitTask(session->load());
        return session;
    }

private Q_SLOTS:
    void init()
    {
        // Each test starts with no settings file, so values saved by an earlier test cannot come
        // back through load().
        QFile::remove(SessionManager::settingsFilePath());
        m_server = std::make_unique<ScriptableSyncServer>();
        QVERIFY(m_server->listen());
        auto credentials = std::make_unique<MemoryCredentialStore>();
        m_credentials = credentials.get();
        m_session = std::make_unique<SessionManager>(std::move(credentials));
        awaitTask(m_session->load());
        build(m_server->endpoint());
    }
    // Objects are destroyed in the reverse order of construction. The notifier and auth service
    // were given the client and session as references, so they have to go first.
    void cleanup()
    {
        m_notifier.reset();
        m_auth.reset();
        m_client.reset();
        m_session.reset();
        m_server.reset();
    }

    // The last three rows show that the token and the user are handled separately. A reply missing
    // one of them still saves the other, and a token that is not text is not saved at all.
    void signInKeepsTheSession_data()
    {
        QTest::addColumn<bool>("registration");
        QTest::addColumn<Json>("reply");
        QTest::addColumn<std::optional<QString>>("savedToken");
        QTest::addColumn<bool>("userSaved");

        const Json full = Json{{"token", "t-1"}, {"user", kUser}};
        QTest::newRow("login") << false << full << std::optional<QString>("t-1") << true;
        QTest::newRow("register") << true << full << std::optional<QString>("t-1") << true;
        QTest::newRow("reply without token")
            << false << Json{{"user", kUser}} << std::optional<QString>() << true;
        QTest::newRow("reply without user")
            << false << Json{{"token", "t-2"}} << std::optional<QString>("t-2") << false;
        QTest::newRow("token that is not text")
            << false << Json{{"token", 5}, {"user", kUser}} << std::optional<QString>() << true;
    }
    void signInKeepsTheSession()
    {
        QFETCH(bool, registration);
        QFETCH(Json, reply);
        QFETCH(std::optional<QString>, savedToken);
        QFETCH(bool, userSaved);

        // Only the auth frame gets the scripted reply. Any other request, such as the later
        // check_status, gets an empty map.
        m_server->setResponder([reply](const Json &frame) -> std::optional<Json> {
            const bool signIn = frame.at("service") == "auth";
            return ScriptableSyncServer::reply(frame, signIn ? reply : Json::object());
        });
        if (registration)
            awaitTask(m_notifier->registerAccount("ada@example.com", "Ada L", "s3cret"));
        else
            awaitTask(m_notifier->login("ada@example.com", "s3cret"));

        // Every row gives exactly these two notifications, including the rows that save no token,
        // so any sign-in reply without an error ends in authenticated.
        QCOMPARE(m_notified, (QList<AuthState>{AuthState::loading, AuthState::authenticated}));
        QVERIFY(!m_notifier->error());
        QCOMPARE(m_notifier->user().has_value(), userSaved);
        if (userSaved) {
            TAVLIN_COMPARE_JSON(*m_notifier->user(), kUser);
            QVERIFY(m_notifier->isSuperAdmin());
        }

        // This is the first frame the server saw. msg_id 1 and the empty auth_token show it went
        // out before any token existed.
        const Json request = m_server->requests().at(0);
        const Json expectedPayload =
            registration
                ? Json{{"email", "ada@example.com"}, {"password", "s3cret"}, {"full_name", "Ada L"}}
                : Json{{"email", "ada@example.com"}, {"password", "s3cret"}};
        // The payload sits two levels deep: service auth, then the outer action email, then the
        // inner action login or register.
        TAVLIN_COMPARE_JSON(request, (Json{{"msg_id", 1},
                                           {"service", "auth"},
                                           {"auth_token", ""},
                                           {"data",
                                            {{"action", "email"},
                                             {"data",
                                              {{"action", registration ? "register" : "login"},
                                               {"data", expectedPayload}}}}}}));

        // Saved in the settings file and the credential store, and sent with later requests.
        QCOMPARE(m_session->syncToken(), savedToken);
        // The token also reaches the credential store, and it is absent there in the rows that
        // saved no token.
        QCOMPARE(m_credentials->stored(), savedToken);
        QCOMPARE(reloadedSession()->syncUser().has_value(), userSaved);
        // The later request carries the saved token, or an empty string when no token was saved.
        awaitTask(m_client->sendWithSubAction("sync", "sync", "check_status"));
        QCOMPARE(
            QString::fromStdString(m_server->requests().at(1).at("auth_token").get<std::string>()),
            savedToken.value_or(QString()));
    }

    // When the service cannot be reached, nothing is sent and the error is the not-connected text.
    // An error map gives its own code and msg. An error given as text is reported with code -500.
    void signInFailures_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::addColumn<Json>("error");
        QTest::addColumn<QString>("text");
        QTest::newRow("service unreachable")
            << false << Json() << "ApiException(-500): WebSocket not connected";
        QTest::newRow("wrong password")
            << true << Json{{"code", 403}, {"msg", "Invalid credentials"}}
            << "ApiException(403): Invalid credentials";
        QTest::newRow("error text")
            << true << Json("account locked") << "ApiException(-500): account locked";
    }
    void signInFailures()
    {
        QFETCH(bool, reachable);
        QFETCH(Json, error);
        QFETCH(QString, text);

        // Signed in before: a failed attempt keeps the user it had.
        awaitTask(m_session->saveSyncToken(QStringLiteral("old")));
        awaitTask(m_session->saveSyncUser(kUser));
        // Rebuilding points the client at a port with no listener, so the login fails without
        // reaching the server.
        if (!reachable)
            build(QStringLiteral("ws://127.0.0.1:%1/v1/socket").arg(deadPort()));
        // initialize() runs with the old token and user already saved, so the notifier starts
        // signed in. m_notified is cleared afterwards so that only the login's states are
        // compared.
        m_notifier->initialize();
        m_notified.clear();
        m_server->setResponder([error](const Json &frame) -> std::optional<Json> {
            return ScriptableSyncServer::reply(frame, Json::object(), error);
        });

        awaitTask(m_notifier->login("ada@example.com", "wrong"));
        QCOMPARE(m_notified, (QList<AuthState>{AuthState::loading, AuthState::unauthenticated}));
        QCOMPARE(m_notifier->error().value_or("(none)"), text);
        QVERIFY(m_notifier->user().has_value());
        QCOMPARE(m_session->syncToken(), std::optional<QString>("old"));
        // An unreachable service means the server records no request at all.
        QCOMPARE(m_server->requests().size(), reachable ? 1 : 0);
    }

    // authenticated needs both a non-empty token and a saved user. isSuperAdmin needs superadmin
    // to be the boolean true, so the text "true" and a missing key both give false.
    void startsFromTheSavedSession_data()
    {
        QTest::addColumn<std::optional<QString>>("token");
        QTest::addColumn<Json>("user");
        QTest::addColumn<AuthState>("state");
        QTest::addColumn<bool>("superAdmin");
        QTest::newRow("token and user")
            << std::optional<QString>("t") << kUser << AuthState::authenticated << true;
        QTest::newRow("superadmin as text")
            << std::optional<QString>("t") << Json{{"email", "x@y.z"}, {"superadmin", "true"}}
            << AuthState::authenticated << false;
        QTest::newRow("user without superadmin")
            << std::optional<QString>("t") << Json{{"email", "x@y.z"}} << AuthState::authenticated
            << false;
        QTest::newRow("empty token")
            << std::optional<QString>("") << kUser << AuthState::unauthenticated << false;
        QTest::newRow("token without user")
            << std::optional<QString>("t") << Json() << AuthState::unauthenticated << false;
        QTest::newRow("nothing saved")
            << std::optional<QString>() << Json() << AuthState::unauthenticated << false;
    }
    void startsFromTheSavedSession()
    {
        QFETCH(std::optional<QString>, token);
        QFETCH(Json, user);
        QFETCH(AuthState, state);
        QFETCH(bool, superAdmin);

        awaitTask(m_session->saveSyncToken(token));
        awaitTask(m_session->saveSyncUser(user.is_null() ? std::nullopt : std::optional(user)));
        // Saving values alone does not move the notifier out of initial. Only initialize() reads
        // the saved session.
        QCOMPARE(m_notifier->state(), AuthState::initial);
        m_notifier->initialize();
        // initialize() emits exactly one change, and it goes straight to the final state.
        QCOMPARE(m_notified, QList<AuthState>{state});
        QCOMPARE(m_notifier->isSuperAdmin(), superAdmin);
        QCOMPARE(m_server->acceptedConnections(), 0); // starting up opens no connection
    }

    // Sets up a signed-in session with a request that the server never answers. It then checks
    // that logout clears memory, the credential store and the settings file, disconnects the
    // client, and fails the waiting request.
    void signOutForgetsTheSessionAndCutsRequests()
    {
        awaitTask(m_session->saveSyncToken(QStringLiteral("t-9")));
        awaitTask(m_session->saveSyncUser(kUser));
        awaitTask(m_session->saveLastSyncAt(QStringLiteral("2024-05-01T10:00:00")));
        m_notifier->initialize();
        // With no reply, the full_sync request stays pending until logout.
        m_server->setResponder([](const Json &) { return std::nullopt; });
        awaitTask(m_client->connect());
        auto waiting = m_client->sendWithSubAction("sync", "sync", "full_sync");
        // Waits until the request has reached the server, so logout has a request in flight to cut
        // off.
        QVERIFY(m_server->waitForRequests(1));
        m_notified.clear();

        awaitTask(m_notifier->logout());
        QCOMPARE(m_notified, QList<AuthState>{AuthState::unauthenticated});
        QVERIFY(!m_notifier->user());
        QVERIFY(!m_notifier->isSuperAdmin());
        QCOMPARE(m_client->state(), WsConnectionState::disconnected);
        // The waiting task has to end in an exception with the disconnect text. A reply would mean
        // the request outlived the sign-out.
        try {
            awaitTask(std::move(waiting));
            QFAIL("request survived the sign-out");
        } catch (const std::exception &e) {
            QCOMPARE(QString::fromUtf8(e.what()), QStringLiteral("WebSocket disconnected"));
        }

        QVERIFY(!m_session->syncToken());
        QVERIFY(!m_credentials->stored());
        // Reloading shows that the user and the last sync time were removed from the file, not
        // only from memory.
        const auto reloaded = reloadedSession();
        QVERIFY(!reloaded->syncUser());
        QVERIFY(!reloaded->lastSyncAt());
    }
};

TAVLIN_TEST(AuthTest)
#include "auth_test.moc"
