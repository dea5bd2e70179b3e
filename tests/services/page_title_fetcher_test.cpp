/*
 * Drives fetchTitleFromUrl against a LocalHttpServer that replays canned responses and records
 * each request. It covers title extraction, entity decoding, charsets, status codes, redirects,
 * time and size limits, and how a typed address becomes the request URL. init gives every test a
 * new server, so its request log starts empty, and fetch blocks through awaitTask until the task
 * ends. Results are compared through show, which prints a title in quotes or 'none', so a failed
 * QCOMPARE says which case came back and keeps an empty title apart from no title.
 */
#include "services/page_title_fetcher.h"

#include "harness/local_http_server.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QSslSocket>
#include <QtTest/QTest>

#include <chrono>
#include <memory>

using namespace tavlin;
using namespace tavlin::test;
using namespace std::chrono_literals;

namespace
{

QString show(const std::optional<QString> &value)
{
    return value ? QLatin1Char('"') + *value + QLatin1Char('"') : QStringLiteral("none");
}

} // namespace

class PageTitleFetcherTest : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<LocalHttpServer> m_server;

    // An empty TitleFetchLimits keeps the fetcher's own defaults; tests set only the field they
    // probe.
    std::optional<QString> fetch(const QString &path, TitleFetchLimits limits = {})
    {
        return awaitTask(fetchTitleFromUrl(m_server->url(path), limits));
    }

private Q_SLOTS:
    void init()
    {
        m_server = std::make_unique<LocalHttpServer>();
        QVERIFY(m_server->isListening());
    }

    void cleanup() { m_server.reset(); }

    void titleOfThePage_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<std::optional<QString>>("expected");

        const QByteArray utf8 = "text/html; charset=utf-8";
        const QByteArray html = "text/html";
        const auto none = std::optional<QString>();
        const auto text = [](const char *utf8Text) {
            return std::optional<QString>(QString::fromUtf8(utf8Text));
        };

        QTest::newRow("plain") << 200 << utf8
                               << QByteArray("<html><head><title>Hello</title></head></html>")
                               << text("Hello");
        QTest::newRow("capitals and attributes")
            << 200 << utf8 << QByteArray("<HEAD><TITLE lang=\"en\">Upper Case</TiTlE></HEAD>")
            << text("Upper Case");
        // The title is trimmed at both ends, but the inner newline and indentation stay as sent.
        QTest::newRow("multi-line, indented")
            << 200 << utf8
            << QByteArray("<head>\n  <title>\n    First line\n    second line\n  </title>\n</head>")
            << text("First line\n    second line");
        QTest::newRow("empty title is text")
            << 200 << utf8 << QByteArray("<title></title>") << text("");
        // Whitespace alone trims to an empty title, which is still a result and not none.
        QTest::newRow("blank title is text")
            << 200 << utf8 << QByteArray("<title> \n\t</title>") << text("");
        QTest::newRow("first of two")
            << 200 << utf8 << QByteArray("<title>One</title><title>Two</title>") << text("One");
        QTest::newRow("no title") << 200 << utf8 << QByteArray("<html><h1>x</h1></html>") << none;
        // Without a closing tag there is no title at all, rather than the rest of the body.
        QTest::newRow("title never closed")
            << 200 << utf8 << QByteArray("<title>Open <b>x</b>") << none;
        // The &amp; pass runs before the &lt; pass, so '&amp;lt;' turns into '&lt;' and then into
        // '<'.
        QTest::newRow("escaped entity decoded twice")
            << 200 << utf8 << QByteArray("<title>a &amp;lt; b</title>") << text("a < b");
        QTest::newRow("the eight entities")
            << 200 << utf8
            << QByteArray("<title>&lt;&gt;&quot;&#39;&apos;&#x27;&amp;x&nbsp;y</title>")
            << text("<>\"'''&x y");
        // Named or numeric entities outside the eight are kept verbatim.
        QTest::newRow("other entities kept")
            << 200 << utf8 << QByteArray("<title>&copy; &#169; &eacute;</title>")
            << text("&copy; &#169; &eacute;");
        // Both &nbsp; rows expect a plain space, and here it survives at the end, so trimming
        // comes before decoding.
        QTest::newRow("trailing &nbsp; stays a space")
            << 200 << utf8 << QByteArray("<title>Docs&nbsp;</title>") << text("Docs ");
        // Only status 200 yields a title; the body of any other status is ignored.
        QTest::newRow("404") << 404 << utf8 << QByteArray("<title>Not Found</title>") << none;
        QTest::newRow("500") << 500 << utf8 << QByteArray("<title>Error</title>") << none;
        QTest::newRow("201 is not 200") << 201 << utf8 << QByteArray("<title>Made</title>") << none;
        QTest::newRow("UTF-8") << 200 << utf8
                               << QByteArray("<title>Caf\xc3\xa9 \xe2\x98\x95</title>")
                               << text("Caf\xc3\xa9 \xe2\x98\x95");
        // The parameter name is matched without regard to case, quotes around the value are
        // removed, and the csUTF8 alias counts as UTF-8.
        QTest::newRow("quoted charset alias")
            << 200 << QByteArray("text/html; Charset=\"csUTF8\"")
            << QByteArray("<title>Caf\xc3\xa9</title>") << text("Caf\xc3\xa9");
        QTest::newRow("declared Latin-1")
            << 200 << QByteArray("text/html; charset=ISO-8859-1")
            << QByteArray("<title>Caf\xe9</title>") << text("Caf\xc3\xa9");
        QTest::newRow("Latin-1 alias")
            << 200 << QByteArray("text/html;charset=latin1") << QByteArray("<title>Caf\xe9</title>")
            << text("Caf\xc3\xa9");
        // With no charset the body is read as Latin-1, so the lone high byte gives the same title
        // that the UTF-8 rows spell with two bytes.
        QTest::newRow("Latin-1 without charset")
            << 200 << html << QByteArray("<title>Caf\xe9</title>") << text("Caf\xc3\xa9");
        // An unknown charset also falls back to Latin-1.
        QTest::newRow("unknown charset read as Latin-1")
            << 200 << QByteArray("text/html; charset=x-unknown")
            << QByteArray("<title>Caf\xe9</title>") << text("Caf\xc3\xa9");
        // A body that claims UTF-8 but is not valid UTF-8 gives none, not a title with replacement
        // characters.
        QTest::newRow("bad UTF-8") << 200 << utf8 << QByteArray("<title>Caf\xe9</title>") << none;
        // The broken sequence lies after the title, so the whole body is checked, not just the
        // title.
        QTest::newRow("UTF-8 cut off at the end")
            << 200 << utf8 << QByteArray("<title>Caf</title>\xc3") << none;
        // us-ascii is strict: a byte above 0x7F gives none instead of a Latin-1 reading.
        QTest::newRow("ASCII with a high byte") << 200 << QByteArray("text/html; charset=us-ascii")
                                                << QByteArray("<title>Caf\xe9</title>") << none;
    }

    void titleOfThePage()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(std::optional<QString>, expected);
        HttpResponse response = HttpResponse::html(body, contentType);
        response.status = status;
        m_server->route("/page", response);

        QCOMPARE(show(fetch("/page")), show(expected));
        // Each fetch sends exactly one GET, carrying the fixed User-Agent.
        QCOMPARE(m_server->requests().size(), 1);
        QCOMPARE(m_server->requests()[0].method, QByteArray("GET"));
        QCOMPARE(m_server->requests()[0].header("User-Agent"), QByteArray("Tavlin/1.0"));
    }

    void redirects_data()
    {
        QTest::addColumn<QByteArray>("location");
        QTest::addColumn<std::optional<QString>>("expected");
        QTest::newRow("to a 200 page") << QByteArray("/new") << std::optional<QString>("New");
        QTest::newRow("to a missing page") << QByteArray("/gone") << std::optional<QString>();
    }

    void redirects()
    {
        QFETCH(QByteArray, location);
        QFETCH(std::optional<QString>, expected);
        // A 301 is followed once; '/gone' has no route, and following it must give none.
        m_server->route("/old", HttpResponse::redirect(location, 301));
        m_server->route("/new", HttpResponse::html("<title>New</title>"));

        QCOMPARE(show(fetch("/old")), show(expected));
        // Two requests, the second to the Location path, so the fetcher follows the redirect
        // itself.
        QCOMPARE(m_server->requests().size(), 2);
        QCOMPARE(m_server->requests()[1].path, location);
    }

    void slowServerGivesNone_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("bodyDelayMs");
        // One row stalls before the head and one between head and body, so the 200 ms timeout must
        // cover the whole exchange, not just the wait for the head.
        QTest::newRow("no answer in time") << 3000 << 0;
        QTest::newRow("head in time, body late") << 0 << 3000;
    }

    void slowServerGivesNone()
    {
        QFETCH(int, delayMs);
        QFETCH(int, bodyDelayMs);
        HttpResponse response = HttpResponse::html("<title>Late</title>");
        response.delayMs = delayMs;
        response.bodyDelayMs = bodyDelayMs;
        m_server->route("/slow", response);

        QCOMPARE(show(fetch("/slow", {.timeout = 200ms})), show(std::nullopt));
    }

    void answerWithinTheLimit()
    {
        HttpResponse response = HttpResponse::html("<title>On time</title>");
        // 100 ms of delay in all stays well inside the 3000 ms limit.
        response.delayMs = 50;
        response.bodyDelayMs = 50;
        m_server->route("/page", response);

        QCOMPARE(show(fetch("/page", {.timeout = 3000ms})), show(QString("On time")));
    }

    void oversizedBodyGivesNone()
    {
        const QByteArray page = "<title>Big</title>" + QByteArray(4000, 'x');
        m_server->route("/big", HttpResponse::html(page));

        // The page is 18 + 4000 = 4018 bytes. A 1000-byte limit gives none even though the title
        // lies in the first bytes, while a limit of exactly 4018 is enough, so the limit is
        // inclusive.
        QCOMPARE(show(fetch("/big", {.maxBodyBytes = 1000})), show(std::nullopt));
        QCOMPARE(show(fetch("/big", {.maxBodyBytes = page.size()})), show(QString("Big")));
    }

    void requestAddress_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("fetched");
        QTest::newRow("no scheme") << "example.com/a?b=1"
                                   << "https://example.com/a?b=1";
        QTest::newRow("http kept") << "http://example.com"
                                   << "http://example.com";
        QTest::newRow("https kept") << "https://example.com"
                                    << "https://example.com";
        QTest::newRow("capital scheme prefixed") << "HTTP://x"
                                                 << "https://HTTP://x";
        QTest::newRow("mixed-case scheme prefixed") << "Https://x"
                                                    << "https://Https://x";
        QTest::newRow("other scheme prefixed") << "ftp://x"
                                               << "https://ftp://x";
    }

    void requestAddress()
    {
        QFETCH(QString, typed);
        QFETCH(QString, fetched);
        QCOMPARE(titleRequestUrl(typed), QUrl(fetched));
    }

    // The typed address has no scheme, so it is fetched over TLS from a server that speaks plain
    // HTTP. No HTTP request is logged, the server records one unknown opening, and the result is
    // none.
    void addressWithoutSchemeIsFetchedOverTls()
    {
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend on this machine");
        m_server->route("/page", HttpResponse::html("<title>Plain</title>"));

        const QString typed = QStringLiteral("127.0.0.1:%1/page").arg(m_server->port());
        QCOMPARE(show(awaitTask(fetchTitleFromUrl(typed))), show(std::nullopt));
        QVERIFY(m_server->requests().isEmpty());
        QCOMPARE(m_server->foreignOpenings().size(), 1);
        QCOMPARE(m_server->foreignOpenings()[0].at(0), char(0x16)); // TLS handshake record
    }

    void unreachableHostGivesNone()
    {
        const QString address = m_server->url("/page");
        // Destroying the server closes its port, so the fetch finds nothing listening at the
        // address and must give none.
        m_server.reset();
        QCOMPARE(show(awaitTask(fetchTitleFromUrl(address))), show(std::nullopt));
    }

    void decodeHtmlEntitiesInOrder()
    {
        // One pass per entity: "&amp;" made by the first pass stays.
        QCOMPARE(decodeHtmlEntities("&amp;amp; &amp;nbsp;"), QString("&amp;  "));
        // Entities are matched by exact case and need their closing semicolon, so '&AMP;' and
        // '&lt' stay as they are.
        QCOMPARE(decodeHtmlEntities("&AMP; &lt"), QString("&AMP; &lt"));
    }
};

TAVLIN_TEST(PageTitleFetcherTest)
#include "page_title_fetcher_test.moc"
