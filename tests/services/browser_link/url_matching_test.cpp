#include "services/url_matching.h"

#include "harness/test_registry.h"

#include <QtTest/QTest>

using namespace tavlin;

class UrlMatchingTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void normalizes_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");
        QTest::newRow("secure, capitals, three slashes") << "https://Example.COM/Some/Path///"
                                                         << "example.com/some/path";
        QTest::newRow("plain scheme") << "http://a.b/"
                                      << "a.b";
        QTest::newRow("scheme in capitals stays") << "HTTPS://Example.com/"
                                                  << "https://example.com";
        QTest::newRow("bare scheme keeps its colon") << "https://"
                                                     << "https:";
        QTest::newRow("slashes only") << "///"
                                      << "";
        QTest::newRow("other scheme") << "ftp://Host/File/"
                                      << "ftp://host/file";
        QTest::newRow("scheme removed once") << "http://http://x"
                                             << "http://x";
        QTest::newRow("no scheme") << "Example.com/A"
                                   << "example.com/a";
    }

    void normalizes()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(normalizeUrl(url), expected);
    }

    void findsTheLongestPrefixMatch_data()
    {
        QTest::addColumn<QStringList>("urls");
        QTest::addColumn<QString>("tab");
        QTest::addColumn<int>("expected");
        const QStringList site{"https://site.com", "https://site.com/docs"};
        QTest::newRow("longer prefix wins, plain tab against secure items")
            << site << "http://site.com/docs/page" << 1;
        QTest::newRow("root page") << site << "https://site.com/other" << 0;
        QTest::newRow("tab is a prefix of the item")
            << QStringList{"https://site.com/page"} << "https://site.com/" << 0;
        QTest::newRow("letter case and trailing slash")
            << QStringList{"https://Site.com/Docs"} << "https://site.com/docs/" << 0;
        QTest::newRow("first among equal lengths")
            << QStringList{"https://a.com/x", "http://a.com/x/"} << "a.com/x/y" << 0;
        // Both items normalize to an empty string, which would be a prefix of everything, so an
        // empty form is never picked.
        QTest::newRow("empty and slash-only urls never win")
            << QStringList{"", "///"} << "https://x.com" << -1;
        QTest::newRow("no match") << QStringList{"https://other.com"} << "https://site.com" << -1;
        QTest::newRow("no items") << QStringList{} << "https://site.com" << -1;
        QTest::newRow("bare scheme item matches its site")
            << QStringList{"https://"} << "HTTPS://x.com" << 0;
    }

    void findsTheLongestPrefixMatch()
    {
        QFETCH(QStringList, urls);
        QFETCH(QString, tab);
        QFETCH(int, expected);
        QCOMPARE(findBestUrlMatch(urls, tab), qsizetype(expected));
    }
};

TAVLIN_TEST(UrlMatchingTest)
#include "url_matching_test.moc"
