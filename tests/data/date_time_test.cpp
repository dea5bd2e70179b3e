/*
 * Checks that pinLocalTimeZone leaves a TZ value the user set untouched, whether it names a zone
 * or is empty, and, when TZ is unset, sets it to ":/etc/localtime" if that file exists or to empty
 * otherwise. init and cleanup save and restore TZ around every data row, so the rows cannot leak a
 * zone into each other or into later tests.
 */
#include "data/date_time.h"

#include "harness/test_registry.h"

#include <QFileInfo>
#include <QtTest/QTest>

#include <ctime>

using namespace tavlin;

class DateTimeTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init()
    {
        // An unset TZ and an empty TZ mean different things to the C library, so both the flag and
        // the value are kept.
        m_wasSet = qEnvironmentVariableIsSet("TZ");
        m_saved = qgetenv("TZ");
    }
    void cleanup()
    {
        if (m_wasSet)
            qputenv("TZ", m_saved);
        else
            qunsetenv("TZ");
        // Makes the C library re-read the restored TZ so later time conversions use it.
        tzset();
    }

    void pinningKeepsAnyZoneTheUserChose_data()
    {
        QTest::addColumn<bool>("set");
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after");
        // The expected pin depends on the machine: with no /etc/localtime the unset row expects an
        // empty value.
        const QByteArray pinned =
            QFileInfo::exists(QStringLiteral("/etc/localtime")) ? ":/etc/localtime" : "";
        QTest::newRow("unset") << false << QByteArray() << pinned;
        QTest::newRow("named zone") << true << QByteArray("Europe/Berlin")
                                    << QByteArray("Europe/Berlin");
        QTest::newRow("empty (UTC to the C library)") << true << QByteArray() << QByteArray();
    }
    void pinningKeepsAnyZoneTheUserChose()
    {
        QFETCH(bool, set);
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        if (set)
            qputenv("TZ", before);
        else
            qunsetenv("TZ");
        pinLocalTimeZone();
        QCOMPARE(qgetenv("TZ"), after);
    }

private:
    QByteArray m_saved;
    bool m_wasSet = false;
};

TAVLIN_TEST(DateTimeTest)
#include "date_time_test.moc"
