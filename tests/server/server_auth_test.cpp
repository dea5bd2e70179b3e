/*
 * Drives the sync server's email sign-up, login and session-token checks. A ServerFixture starts a
 * server and hands out connected test clients, and some tests also read the stored database or run
 * the built executable directly. Each slot builds its own fixture, so no state carries from one
 * test to the next. Data-driven slots pair a _data method that adds rows with a body that QFETCHes
 * them. Replies arrive as Reply objects whose code() is a negative number such as -401 or -422 and
 * whose msg() is the human-readable text.
 */
#include "account_service.h"
#include "store.h"
#include "sync_test_client.h"

#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QFile>
#include <QProcess>
#include <QtTest/QTest>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

using namespace tavlin::test;
using tavlin::server::AccountService;
using tavlin::server::Store;

class ServerAuthTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Registration trims the email and full name but keeps the email's letter case as typed. Login
    // matches the email without regard to case. Each login opens its own session, so two tokens
    // are valid at once.
    void registerThenLoginWithAnyCaseOfTheEmail()
    {
        ServerFixture fx;
        fx.start();
        auto client = fx.connect();
        Reply reg = client->registerAccount("  Ada@Example.org ", "pw-1", " Ada Lovelace ");
        QVERIFY2(reg.ok(), reg.msg().c_str());
        const Json user = reg.data()["user"];
        JSON_COMPARE(user["email"], Json("Ada@Example.org"));
        JSON_COMPARE(user["full_name"], Json("Ada Lovelace"));
        JSON_COMPARE(user["superadmin"], Json(false));
        const std::string firstToken = client->token;
        // Session tokens are 64 characters long; this check pins that length, so any change to the
        // token format must change it too.
        QCOMPARE(firstToken.size(), size_t(64));
        // check_status needs a valid token, so its success shows that registering also signed the
        // client in.
        QVERIFY(client->sync("check_status").ok());

        auto other = fx.connect();
        Reply login = other->login("ada@EXAMPLE.org", "pw-1");
        QVERIFY2(login.ok(), login.msg().c_str());
        JSON_COMPARE(login.data()["user"]["email"], Json("Ada@Example.org"));
        // A second login issues a fresh token instead of handing back the first one.
        QVERIFY(other->token != firstToken);
        QVERIFY(other->sync("check_status").ok());
        QVERIFY(client->sync("check_status").ok()); // the first session stays valid
    }

    // Each row sends a raw register payload that the client helper has not shaped, and gives the
    // expected code and exact message. Missing or invalid fields give -422, a field of the wrong
    // JSON type gives -400 with a message naming the action and field, and a duplicate account
    // gives -409.
    void registerRefusesIncompleteOrTakenAccounts_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("msg");
        QTest::newRow("no email") << QByteArray(R"({"password":"p","full_name":"N"})") << -422
                                  << "Email is required";
        QTest::newRow("blank email")
            << QByteArray(R"({"email":"  ","password":"p","full_name":"N"})") << -422
            << "Email is required";
        QTest::newRow("not an address")
            << QByteArray(R"({"email":"ada","password":"p","full_name":"N"})") << -422
            << "Email address is not valid";
        QTest::newRow("no password")
            << QByteArray(R"({"email":"b@x.org","password":"","full_name":"N"})") << -422
            << "Password is required";
        QTest::newRow("no full name")
            << QByteArray(R"({"email":"b@x.org","password":"p","full_name":" "})") << -422
            << "Full name is required";
        QTest::newRow("email of another type")
            << QByteArray(R"({"email":7,"password":"p","full_name":"N"})") << -400
            << "register: email must be text";
        QTest::newRow("taken, other case and spaces")
            << QByteArray(R"({"email":" TAKEN@x.org","password":"p","full_name":"N"})") << -409
            << "An account with this email already exists";
    }
    void registerRefusesIncompleteOrTakenAccounts()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, code);
        QFETCH(QString, msg);
        ServerFixture fx;
        fx.start();
        auto client = fx.connect();
        // Registering first creates the account that the duplicate row collides with, and it
        // leaves a token on the client. Clearing the token sends the next request unauthenticated.
        QVERIFY(client->registerAccount("taken@x.org", "p", "First").ok());
        client->token.clear();
        // Sent as service auth, action email, sub-action register, with the row's payload parsed
        // as the data.
        Reply reply = client->request("auth", "email", "register", Json::parse(payload.data()));
        QVERIFY(reply.received);
        QCOMPARE(reply.code(), code);
        QCOMPARE(QString::fromStdString(reply.msg()), msg);
        // No refused registration may hand out a session token.
        QVERIFY(!reply.data().contains("token"));
    }

    // A wrong password and an unknown email must give the same code and text, so the reply does
    // not reveal whether an email has an account.
    void loginFailureDoesNotTellWhichPartWasWrong()
    {
        ServerFixture fx;
        fx.start();
        auto client = fx.connect();
        QVERIFY(client->registerAccount("c@x.org", "right", "C").ok());
        client->token.clear();
        Reply wrongPassword = client->login("c@x.org", "wrong");
        Reply unknownEmail = client->login("nobody@x.org", "right");
        QCOMPARE(wrongPassword.code(), -403);
        QCOMPARE(unknownEmail.code(), -403);
        QCOMPARE(wrongPassword.msg(), unknownEmail.msg());
        QCOMPARE(wrongPassword.msg(), std::string("Invalid email or password"));
        // Neither failed login leaves a token on the client.
        QVERIFY(client->token.empty());
    }

    // Each row gives the token to send and how far to move the fixture clock. The literal "valid"
    // means keeping the token that signedIn issued. Sessions last 30 days, so 29 days passes and
    // 30 days plus one second fails.
    void syncRequestsNeedALiveToken_data()
    {
        QTest::addColumn<QString>("token");
        QTest::addColumn<qint64>("advanceSeconds");
        QTest::newRow("empty") << "" << qint64(0);
        QTest::newRow("unknown") << QString(64, 'a') << qint64(0);
        QTest::newRow("expired after 30 days") << "valid" << qint64(30 * 24 * 3600 + 1);
        QTest::newRow("valid") << "valid" << qint64(29 * 24 * 3600);
    }
    void syncRequestsNeedALiveToken()
    {
        QFETCH(QString, token);
        QFETCH(qint64, advanceSeconds);
        ServerFixture fx;
        fx.start();
        auto client = fx.signedIn("d@x.org");
        // Only the empty and unknown rows replace the issued token; the empty QString becomes an
        // empty token.
        if (token != "valid")
            client->token = token.toStdString();
        // Moving the fixture's clock ages the session without any real waiting.
        fx.now = fx.now.addSecs(advanceSeconds);
        // A token is live when it is the issued one and less than 30 days old. For example,
        // 29*86400 = 2505600 seconds is live and 2592001 is not.
        const bool live = token == "valid" && advanceSeconds < 30 * 24 * 3600;
        // Every sync sub-action, a malformed one too, is refused before anything else.
        for (const char *subAction :
             {"check_status", "subscribe", "full_sync", "push_change", "no_such_action"}) {
            Reply reply = client->sync(subAction);
            QVERIFY(reply.received);
            if (live) {
                // For a live token the test only checks that the reply is not -401. Other errors,
                // such as the one for the unknown sub-action, are allowed.
                QVERIFY2(reply.code() != -401, subAction);
            } else {
                QCOMPARE(reply.code(), -401);
                QVERIFY(!reply.msg().empty());
            }
        }
    }

    // A sync frame built by hand with no auth_token key at all gets -401, and the reply echoes its
    // msg_id. Ping is then answered without any token.
    void missingTokenKeyIsRefusedAndPingNeedsNone()
    {
        ServerFixture fx;
        fx.start();
        auto client = fx.connect();
        const qint64 id = client->nextMsgId();
        client->sendFrame(
            Json{{"msg_id", id},
                 {"service", "sync"},
                 {"data", {{"action", "sync"}, {"data", {{"action", "check_status"}}}}}});
        Reply noKey = client->waitReply(id);
        QCOMPARE(noKey.code(), -401);
        JSON_COMPARE(noKey.frame["msg_id"], Json(id));

        Reply pong = client->ping();
        QVERIFY(pong.ok());
        // The ping took the msg_id that follows the one used above.
        JSON_COMPARE(pong.frame["msg_id"], Json(id + 1));
    }

    // Reads the data file in read-only mode while the server is still running. The password must
    // be stored as an argon2id hash string, and no session row may hold the raw token.
    void secretsAreStoredOnlyAsHashes()
    {
        ServerFixture fx;
        fx.start();
        auto client = fx.signedIn("e@x.org", "correct horse battery");
        SQLite::Database db(Store::fileIn(fx.dataDir()).toStdString(), SQLite::OPEN_READONLY);
        const std::string hash = db.execAndGet("SELECT password_hash FROM accounts").getString();
        // rfind starting at position 0 tests for a prefix.
        QVERIFY(hash.rfind("$argon2id$", 0) == 0);
        QVERIFY(hash.find("correct horse") == std::string::npos);
        SQLite::Statement sessions(db, "SELECT token_hash FROM sessions");
        int count = 0;
        while (sessions.executeStep()) {
            ++count;
            QVERIFY(sessions.getColumn(0).getString() != client->token);
        }
        // signedIn opened exactly one session, so exactly one row is expected.
        QCOMPARE(count, 1);
    }

    // setSuperadmin runs on a second Store opened on the same file, the way the admin command
    // opens it. It trims and ignores case in the email, and returns false when no account matches.
    // The client then logs in again so the reply shows the new mark.
    void superadministratorMarkShowsInTheUserMap()
    {
        ServerFixture fx;
        fx.start();
        auto client = fx.signedIn("Boss@x.org");
        {
            Store second(Store::fileIn(fx.dataDir())); // as the admin command opens it
            QVERIFY(AccountService::setSuperadmin(second, " boss@X.org", true));
            QVERIFY(!AccountService::setSuperadmin(second, "nobody@x.org", true));
        }
        Reply login = client->login("boss@x.org", "secret-1");
        JSON_COMPARE(login.data()["user"]["superadmin"], Json(true));
    }

    // The executable: prints where it listens, serves, ends on SIGTERM, and its admin command
    // marks a super administrator.
    void executableServesAndMarksSuperadministrators()
    {
        // Listening on port 0 lets the system choose a free port; the server prints the chosen
        // address as its first line of output.
        QTemporaryDir dir;
        QProcess server;
        server.start(TAVLIN_SYNC_SERVER_EXE, {"--listen", "127.0.0.1:0", "--data", dir.path(),
                                              "--insecure-fast-password-hashing"});
        QVERIFY(server.waitForStarted());
        // Waits up to 10 s for that first line.
        QVERIFY(waitUntil([&] { return server.canReadLine(); }, 10000));
        const QString line = QString::fromUtf8(server.readLine()).trimmed();
        QVERIFY2(line.startsWith("listening on 127.0.0.1:"), qPrintable(line));
        // The socket path is appended to the host:port that follows the "listening on " prefix.
        const QString url =
            "ws://" + line.mid(QString("listening on ").size()) + "/v1/socket/msgpack";
        {
            SyncTestClient client;
            QVERIFY(client.open(QUrl(url)));
            QVERIFY(client.registerAccount("root@x.org", "pw", "Root").ok());
            JSON_COMPARE(client.login("root@x.org", "pw").data()["user"]["superadmin"],
                         Json(false));
        }
        // The server must stop with exit code 0 before the admin command opens the same data
        // directory.
        server.terminate();
        QVERIFY(server.waitForFinished(10000));
        QCOMPARE(server.exitCode(), 0);

        // The admin subcommand exits with 0 when it marked a matching account, found here despite
        // different letter case, and with 1 when no account matches.
        QProcess admin;
        admin.start(TAVLIN_SYNC_SERVER_EXE,
                    {"admin", "--data", dir.path(), "--superadmin", "ROOT@x.org"});
        QVERIFY(admin.waitForFinished(10000));
        QCOMPARE(admin.exitCode(), 0);
        admin.start(TAVLIN_SYNC_SERVER_EXE,
                    {"admin", "--data", dir.path(), "--superadmin", "none@x.org"});
        QVERIFY(admin.waitForFinished(10000));
        QCOMPARE(admin.exitCode(), 1);

        // Opening the Store directly confirms that the mark was written to the file; the lookup is
        // given the lower-case form of the email.
        Store store(Store::fileIn(dir.path()));
        QVERIFY(store.accountByEmailKey("root@x.org")->superadmin);
    }
};

TAVLIN_TEST(ServerAuthTest)
#include "server_auth_test.moc"
