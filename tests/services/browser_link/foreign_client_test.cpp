// The link with a client that is not ours: a small Python program using the websockets library.

#include "bridge_rig.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QtTest/QTest>

using namespace tavlin;
using namespace tavlin::test;

namespace
{

// The Python program next to this file: found through the source folder that CTest names, or
// from the build folder, which __FILE__ is relative to.
QString scriptPath()
{
    const QString source = qEnvironmentVariable("TAVLIN_SOURCE_DIR");
    if (!source.isEmpty())
        return source + QStringLiteral("/tests/services/browser_link/foreign_extension.py");
    QFileInfo here(QString::fromUtf8(__FILE__));
    if (here.isRelative())
        here.setFile(QCoreApplication::applicationDirPath() + QStringLiteral("/../") +
                     here.filePath());
    return QDir::cleanPath(here.dir().filePath(QStringLiteral("foreign_extension.py")));
}

} // namespace

class ForeignClientTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void pythonExtensionPullsAndRefreshes()
    {
        const QString python = QStringLiteral("/usr/bin/python3");
        if (!QFileInfo::exists(python))
            QSKIP("/usr/bin/python3 is not installed");
        if (QProcess::execute(python, {"-c", "import websockets"}) != 0)
            QSKIP("python3-websockets is not installed");

        BridgeRig rig;
        QVERIFY(rig.start());
        rig.extension.reset(); // the Python program takes the extension's place
        const qint64 work = rig.addWorkspace("Work");
        const qint64 item = rig.addItem(work, "https://pulled.example/page");

        QProcess process;
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QString script = scriptPath();
        QVERIFY2(QFileInfo::exists(script), qPrintable(script));
        process.start(python, {script, QString::number(rig.server->boundPort()),
                               QStringLiteral("https://pulled.example/page")});
        QVERIFY(process.waitForStarted());

        // The pulled tab becomes a permanent tab; then the application speaks first.
        QVERIFY(rig.waitForTab(item, 20000));
        rig.bridge->focusTab(item);
        QVERIFY(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30000));
        QCOMPARE(process.exitCode(), 0);

        const QStringList lines =
            QString::fromUtf8(process.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(
            lines,
            (QStringList{
                jsonText(QString("{'type':'focus_tab','itemId':%1}").arg(item)),
                jsonText(QString("{'type':'open_permanent','url':'https://pulled.example/page',"
                                 "'workspaceId':%1,'itemId':%2,'workspaceName':'Work',"
                                 "'groupColor':'blue'}")
                             .arg(work)
                             .arg(item)),
                jsonText("{'type':'refresh_done'}")}));
        QCOMPARE(rig.tabOf(item)->mode, kModePermanent);
    }
};

TAVLIN_TEST(ForeignClientTest)
#include "foreign_client_test.moc"
