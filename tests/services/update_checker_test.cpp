/*
 * Tests UpdateChecker against a local HTTP server that serves a versions file, and also tests its
 * static version comparison. init() gives each test a fresh LocalHttpServer and cleanup() drops
 * it. serve() installs one canned response on UpdateChecker::kVersionsFilePath, and runCheck()
 * runs check() against the server and waits for its UpdateResult. Data rows pair a status, a
 * Content-Type and a body with an expected result built by succeeded() or failed(), both of which
 * fix the current version at "0.1.4". compareResults() then checks the result field by field.
 */
#include "services/update_checker.h"

#include "harness/local_http_server.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QtTest/QTest>

#include <nlohmann/json.hpp>

#include <memory>

using namespace tavlin;
using namespace tavlin::test;

// Registering UpdateResult as a metatype lets it serve as a QTest data column and be read back
// with QFETCH.
Q_DECLARE_METATYPE(tavlin::UpdateResult)

namespace
{

using Json = nlohmann::ordered_json;

// Prints an absent value as none and a present one in quotes, so a failing QCOMPARE tells an
// absent string from an empty one, which prints as two quotes.
QString show(const std::optional<QString> &value)
{
    return value ? QLatin1Char('"') + *value + QLatin1Char('"') : QStringLiteral("none");
}

// Renders the changelog as {key=value,...} in QMap's sorted key order, so equal maps give equal
// text; absent prints none and empty prints {}.
QString show(const std::optional<QMap<QString, QString>> &changelog)
{
    if (!changelog)
        return QStringLiteral("none");
    QStringList entries;
    for (auto it = changelog->cbegin(); it != changelog->cend(); ++it)
        entries << it.key() + QLatin1Char('=') + it.value();
    return QLatin1Char('{') + entries.join(QLatin1Char(',')) + QLatin1Char('}');
}

// Optional fields go through show() so QCOMPARE gets printable QStrings. A failing QCOMPARE
// returns only from this helper, but the failure is still recorded for the calling test.
void compareResults(const UpdateResult &actual, const UpdateResult &expected)
{
    QCOMPARE(show(actual.error), show(expected.error));
    QCOMPARE(actual.hasUpdate, expected.hasUpdate);
    QCOMPARE(actual.currentVersion, expected.currentVersion);
    QCOMPARE(show(actual.version), show(expected.version));
    QCOMPARE(show(actual.url), show(expected.url));
    QCOMPARE(show(actual.changelog), show(expected.changelog));
}

// The braced initializer follows UpdateResult's member order: hasUpdate, currentVersion, version,
// url, changelog, error. Error is absent, and url and changelog default to absent.
UpdateResult succeeded(bool hasUpdate, const QString &version,
                       std::optional<QString> url = std::nullopt,
                       std::optional<QMap<QString, QString>> changelog = std::nullopt)
{
    return {hasUpdate,      QStringLiteral("0.1.4"), version,
            std::move(url), std::move(changelog),    std::nullopt};
}

// Only currentVersion and error are set; every other field keeps its default-constructed value.
// Comparing against this therefore also checks that a failure reports no version, url or
// changelog.
UpdateResult failed(const QString &error)
{
    UpdateResult result;
    result.currentVersion = QStringLiteral("0.1.4");
    result.error = error;
    return result;
}

// This build's platform key and one that belongs to another platform.
QByteArray ownKey()
{
    // The first entry of platformKeys() counts as this build's key; initTestCase skips the class
    // when the list is empty.
    return UpdateChecker::platformKeys().value(0).toUtf8();
}
QByteArray otherKey()
{
    // Returns "linux" when this build is "macos" and "macos" otherwise, so the result never equals
    // ownKey().
    return ownKey() == "macos" ? "linux" : "macos";
}

} // namespace

class UpdateCheckerTest : public QObject
{
    Q_OBJECT
private:
    // Recreated in init() and destroyed in cleanup(), so routes and recorded requests never carry
    // over between tests.
    std::unique_ptr<LocalHttpServer> m_server;

    void serve(int status, const QByteArray &contentType, const QByteArray &body)
    {
        HttpResponse response;
        response.status = status;
        response.headers = {{"Content-Type", contentType}};
        response.body = body;
        m_server->route(UpdateChecker::kVersionsFilePath, response);
    }

    // The checker is a temporary built on the server's base URL; awaitTask waits for the task
    // started by check() to yield its result.
    UpdateResult runCheck() { return awaitTask(UpdateChecker(m_server->baseUrl()).check()); }

private Q_SLOTS:
    void initTestCase()
    {
        if (UpdateChecker::platformKeys().isEmpty())
            QSKIP("no platform key for this build");
    }

    void init()
    {
        m_server = std::make_unique<LocalHttpServer>();
        // Every check depends on the server, so a failed bind stops the test here.
        QVERIFY(m_server->isListening());
    }

    void cleanup() { m_server.reset(); }

    void resultsOfTheVersionsFile_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<UpdateResult>("expected");

        const QByteArray json = "application/json";
        const std::string own = ownKey().toStdString();
        const std::string other = otherKey().toStdString();
        // ordered_json keeps insertion order, so dump() writes members as listed. entry() nests
        // the given members under this build's key, giving {"<own>": {...}}.
        auto file = [](const Json &document) { return QByteArray::fromStdString(document.dump()); };
        auto entry = [&](const Json &members) { return file(Json{{own, members}}); };
        using Changelog = QMap<QString, QString>;
        // cafe is the expected decoded text; cafeFile carries the same text as UTF-8 bytes in its
        // changelog.
        const QString cafe = QString::fromUtf8("Caf\xc3\xa9");
        const QByteArray cafeFile =
            file(Json{{"changelog", {{"0.1.5", "Caf\xc3\xa9"}}}, {own, {{"version", "0.1.5"}}}});

        QTest::newRow("newer patch")
            << 200 << json << entry({{"version", "0.1.5"}, {"url", "https://dl.example/a.zip"}})
            << succeeded(true, "0.1.5", "https://dl.example/a.zip");
        QTest::newRow("same version")
            << 200 << json << entry({{"version", "0.1.4"}}) << succeeded(false, "0.1.4");
        // Build metadata after '+' is ignored, so "0.1.4+30" equals the current 0.1.4 and gives no
        // update; the version string is still reported as served.
        QTest::newRow("same version, later build")
            << 200 << json << entry({{"version", "0.1.4+30"}}) << succeeded(false, "0.1.4+30");
        QTest::newRow("older") << 200 << json << entry({{"version", "0.1.3"}})
                               << succeeded(false, "0.1.3");
        // Positions compare as numbers: at the third position 10 > 4, whereas text order would put
        // "0.1.10" first.
        QTest::newRow("numbers, not text: 0.1.10 > 0.1.4")
            << 200 << json << entry({{"version", "0.1.10"}}) << succeeded(true, "0.1.10");
        // The pre-release suffix is dropped, so "0.1.4-beta" equals the current version.
        QTest::newRow("pre-release of the same version")
            << 200 << json << entry({{"version", "0.1.4-beta"}}) << succeeded(false, "0.1.4-beta");
        // Non-string versions become text: 1 gives "1", newer since 1 > 0 at the first position;
        // 0.2 gives "0.2", newer since 2 > 1 at the second.
        QTest::newRow("version as integer")
            << 200 << json << entry({{"version", 1}}) << succeeded(true, "1");
        QTest::newRow("version as decimal")
            << 200 << json << entry({{"version", 0.2}}) << succeeded(true, "0.2");
        // Both an empty url and a null url yield an absent url rather than an empty string.
        QTest::newRow("empty url") << 200 << json << entry({{"version", "0.1.5"}, {"url", ""}})
                                   << succeeded(true, "0.1.5");
        QTest::newRow("null url") << 200 << json << entry({{"version", "0.1.5"}, {"url", nullptr}})
                                  << succeeded(true, "0.1.5");
        // Non-string changelog values become text (3 becomes "3", null becomes "null"); the
        // expected map lists them in sorted key order.
        QTest::newRow("changelog values as text")
            << 200 << json
            << file(
                   Json{{"changelog", {{"0.1.5", "Faster sync"}, {"0.1.4", 3}, {"0.1.3", nullptr}}},
                        {own, {{"version", "0.1.5"}}}})
            << succeeded(true, "0.1.5", std::nullopt,
                         Changelog{{"0.1.5", "Faster sync"}, {"0.1.4", "3"}, {"0.1.3", "null"}});
        // An empty object gives a present but empty changelog ({}), distinct from an absent one.
        QTest::newRow("empty changelog")
            << 200 << json
            << file(Json{{"changelog", Json::object()}, {own, {{"version", "0.1.4"}}}})
            << succeeded(false, "0.1.4", std::nullopt, Changelog{});
        // A changelog that is not an object is dropped instead of failing the check.
        QTest::newRow("changelog not an object")
            << 200 << json
            << file(Json{{"changelog", Json::array({"0.1.5"})}, {own, {{"version", "0.1.5"}}}})
            << succeeded(true, "0.1.5");
        // Only the entry under this build's key is read, so the other platform's higher version
        // never counts.
        QTest::newRow("other platforms ignored")
            << 200 << json
            << file(Json{{other, {{"version", "9.0.0"}, {"url", "https://other"}}},
                         {own, {{"version", "0.1.4"}}}})
            << succeeded(false, "0.1.4");
        // With no charset declared the body is read as Latin-1, so the single-byte form decodes to
        // cafe and the UTF-8 form comes out double-encoded.
        QTest::newRow("Latin-1 when no charset is declared")
            << 200 << json << QByteArray(cafeFile).replace("Caf\xc3\xa9", "Caf\xe9")
            << succeeded(true, "0.1.5", std::nullopt, Changelog{{"0.1.5", cafe}});
        QTest::newRow("UTF-8 bytes read as Latin-1 without charset")
            << 200 << json << cafeFile
            << succeeded(true, "0.1.5", std::nullopt,
                         Changelog{{"0.1.5", QString::fromUtf8("Caf\xc3\x83\xc2\xa9")}});
        // A declared UTF-8 charset decodes cafeFile to the expected text.
        QTest::newRow("declared UTF-8")
            << 200 << QByteArray("application/json; charset=UTF-8") << cafeFile
            << succeeded(true, "0.1.5", std::nullopt, Changelog{{"0.1.5", cafe}});

        // A non-200 status fails with "Exception: HTTP <status>" even when the body holds a valid
        // entry.
        QTest::newRow("404") << 404 << json << entry({{"version", "0.1.5"}})
                             << failed("Exception: HTTP 404");
        QTest::newRow("500") << 500 << json << QByteArray() << failed("Exception: HTTP 500");
        // The top-level value must be a JSON object; an array or a string is rejected.
        QTest::newRow("JSON list") << 200 << json << file(Json::array({{{"version", "0.1.5"}}}))
                                   << failed("Exception: Invalid payload format");
        QTest::newRow("JSON text")
            << 200 << json << file(Json("0.1.5")) << failed("Exception: Invalid payload format");
        // A changelog with no entry for this build still fails.
        QTest::newRow("only another platform")
            << 200 << json
            << file(Json{{"changelog", {{"0.1.5", "x"}}}, {other, {{"version", "0.1.5"}}}})
            << failed("Exception: No entry for this platform");
        QTest::newRow("entry not an object") << 200 << json << file(Json{{own, "0.1.5"}})
                                             << failed("Exception: No entry for this platform");
        // Missing, empty and null versions all give the same error.
        QTest::newRow("missing version") << 200 << json << entry({{"url", "https://dl"}})
                                         << failed("Exception: Missing remote version");
        QTest::newRow("empty version") << 200 << json << entry({{"version", ""}})
                                       << failed("Exception: Missing remote version");
        QTest::newRow("null version") << 200 << json << entry({{"version", nullptr}})
                                      << failed("Exception: Missing remote version");
    }

    void resultsOfTheVersionsFile()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(UpdateResult, expected);
        serve(status, contentType, body);

        // Besides the result, each row checks that exactly one GET request reached the server.
        compareResults(runCheck(), expected);
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(m_server->requests()[0].method, QByteArray("GET"));
    }

    // Failures whose text comes from the JSON reader or the network layer.
    void otherFailuresKeepTheirOwnText_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        // Truncated JSON, and a byte that is not valid UTF-8 under a declared UTF-8 charset.
        QTest::newRow("JSON syntax error")
            << QByteArray("application/json") << QByteArray("{\"changelog\": ");
        QTest::newRow("malformed UTF-8")
            << QByteArray("application/json; charset=utf-8") << QByteArray("{\"a\":\"\xff\"}");
    }

    void otherFailuresKeepTheirOwnText()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        serve(200, contentType, body);

        const UpdateResult result = runCheck();
        QVERIFY(result.error.has_value());
        QVERIFY(!result.error->isEmpty());
        // The text comes from the JSON reader, so only its presence and the absence of the
        // "Exception: " prefix are checked. failed() then checks the remaining fields against a
        // failure result.
        QVERIFY2(!result.error->startsWith("Exception: "), qPrintable(*result.error));
        compareResults(result, failed(*result.error));
    }

    void unreachableHostFails()
    {
        const QString base = m_server->baseUrl();
        m_server.reset(); // nothing listens on that port any more

        // The error text depends on the network layer, so only a non-empty error and otherwise
        // empty fields are required.
        const UpdateResult result = awaitTask(UpdateChecker(base).check());
        QVERIFY(result.error.has_value() && !result.error->isEmpty());
        compareResults(result, failed(*result.error));
    }

    void checkOutlivesTheChecker()
    {
        HttpResponse response;
        response.headers = {{"Content-Type", "application/json"}};
        response.body = QByteArray::fromStdString(
            Json{{ownKey().toStdString(), {{"version", "0.2.0"}}}}.dump());
        // The 100 ms delay keeps the request in flight while the checker is destroyed below. The
        // task must still finish and return the parsed result, and the trailing "/" on the base
        // URL must still reach the routed path.
        response.delayMs = 100;
        m_server->route(UpdateChecker::kVersionsFilePath, response);

        auto checker = std::make_unique<UpdateChecker>(m_server->baseUrl() + "/");
        QCoro::Task<UpdateResult> running = checker->check();
        checker.reset();
        compareResults(awaitTask(std::move(running)), succeeded(true, "0.2.0"));
    }

    void compareVersions_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<int>("expected");
        // expected is the sign of the comparison: 1, 0 or -1.
        QTest::newRow("numeric, not textual") << "0.1.10"
                                              << "0.1.9" << 1;
        QTest::newRow("older") << "0.1.9"
                               << "0.1.10" << -1;
        QTest::newRow("major wins") << "2.0.0"
                                    << "1.99.99" << 1;
        QTest::newRow("pre-release ignored") << "1.2.0-beta"
                                             << "1.2.0" << 0;
        QTest::newRow("build ignored") << "0.1.4+30"
                                       << "0.1.4+29" << 0;
        // "+build-7" is removed as build metadata before any '-' is looked at, leaving 1.3.0,
        // which equals 1.3.
        QTest::newRow("build cut before pre-release") << "1.3.0+build-7"
                                                      << "1.3" << 0;
        QTest::newRow("missing positions are 0") << "1.2"
                                                 << "1.2.0" << 0;
        QTest::newRow("extra position counts") << "1.2.0.1"
                                               << "1.2" << 1;
        // Pieces are trimmed, giving 1.3 against 1.2.9: 3 > 2 at the second position.
        QTest::newRow("pieces trimmed") << " 1 . 3 "
                                        << "1.2.9" << 1;
        // "x" counts as 0, so "1.x.5" reads as 1.0.5.
        QTest::newRow("non-number counts as 0") << "1.x.5"
                                                << "1.0.5" << 0;
        QTest::newRow("empty equals zero") << ""
                                           << "0.0" << 0;
    }

    void compareVersions()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(int, expected);
        QCOMPARE(UpdateChecker::compareVersions(a, b), expected);
        // Swapping the arguments must negate the result, so every row also checks the reverse
        // order.
        QCOMPARE(UpdateChecker::compareVersions(b, a), -expected);
    }
};

TAVLIN_TEST(UpdateCheckerTest)
#include "update_checker_test.moc"
