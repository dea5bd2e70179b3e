/*
 * Tests the start sequence and the parts it uses. StartRoutine claims the single instance, shows
 * MainWindow before any service exists, then startServices() loads the settings, composes the
 * providers and opens the browser link. The remaining tests cover MainWindow's centring, content
 * swap and restore; SingleInstance's local-socket activation request and a lock held by a copy
 * that does not answer; and the message shown when the browser-link port is taken. Each test ends
 * by removing the settings folder.
 */
#include "app/app_providers.h"
#include "app/browser_link_notice.h"
#include "app/main_window.h"
#include "app/single_instance.h"
#include "app/start_routine.h"
#include "app/tavlin_app.h"
#include "data/repositories/workspace_repository.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"
#include "providers/connection_notifier.h"
#include "providers/database_provider.h"
#include "providers/items_notifier.h"
#include "providers/sync_notifier.h"
#include "providers/workspaces_notifier.h"
#include "services/credential_store.h"
#include "services/session_manager.h"

#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLockFile>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QTcpServer>
#include <QtTest/QTest>

using namespace std::chrono_literals;
using tavlin::AppProviders;
using tavlin::ConnectionNotifier;
using tavlin::ItemsNotifier;
using tavlin::MainWindow;
using tavlin::SessionManager;
using tavlin::SingleInstance;
using tavlin::StartRoutine;
using tavlin::TavlinApp;
using tavlin::WorkspacesNotifier;
using tavlin::test::awaitTask;
using tavlin::test::waitUntil;

class StartRoutineTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void cleanup() { QDir(SessionManager::settingsFolder()).removeRecursively(); }

    // A settings file written before the start; both of its keys must come back through the
    // session manager once the services run.
    void showsTheWindowThenLoadsTheSettings()
    {
        QVERIFY(QDir().mkpath(SessionManager::settingsFolder()));
        QFile file(SessionManager::settingsFilePath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(R"({"verticalTabs":true,"syncToken":"tok-from-an-older-version"})");
        file.close();

        // Port 0 lets the browser link bind any free port, so the test does not depend on the
        // default port being free.
        StartRoutine start({.makeCredentialStore =
                                [] { return std::make_unique<tavlin::MemoryCredentialStore>(); },
                            .browserLinkPort = 0});
        // Nothing else holds the instance in this test's settings folder, so this process becomes
        // the primary.
        QCOMPARE(start.claimInstance(), SingleInstance::Claim::Primary);
        start.showWindow();

        // The window is up before the services, showing its placeholder.
        MainWindow *window = start.window();
        QVERIFY(window->isVisible());
        QCOMPARE(window->windowTitle(), QString("Tavlin Workspaces"));
        QCOMPARE(window->size(), QSize(1280, 800));
        QCOMPARE(window->minimumSize(), QSize(600, 500));
        QVERIFY(!window->windowIcon().isNull());
        QCOMPARE(window->windowState(), Qt::WindowNoState);
        // Where prepare() put it, give or take the frame the platform draws around it.
        const QRect expected =
            MainWindow::centredGeometry(QSize(1280, 800), window->screen()->availableGeometry());
        // Centres are compared, allowing at most 8 pixels of combined x and y distance, because a
        // frame the platform adds shifts the geometry.
        QVERIFY2((window->geometry().center() - expected.center()).manhattanLength() <= 8,
                 qPrintable(QString("at %1,%2").arg(window->x()).arg(window->y())));
        QVERIFY(window->content());
        // Before startServices() neither the interface nor the session manager exists.
        QVERIFY(!start.interfaceStarted());
        QVERIFY(!start.sessionManager());

        // awaitTask runs the event loop until the start coroutine completes, so the checks below
        // see the finished composition.
        awaitTask(start.startServices());
        QVERIFY(start.interfaceStarted());
        QVERIFY(start.sessionManager()->verticalTabs());
        QCOMPARE(start.sessionManager()->syncToken(),
                 std::optional<QString>("tok-from-an-older-version"));
        QVERIFY(start.browserLinkListening());
        QVERIFY(qobject_cast<TavlinApp *>(window->content()));
        // The composition hands out one instance per type, and the library is usable.
        AppProviders &providers = *start.providers();
        // The same address twice shows that get<T>() hands back one shared instance instead of
        // building a new one on each call.
        QCOMPARE(&providers.get<ItemsNotifier>(), &providers.get<ItemsNotifier>());
        QCOMPARE(&providers.get<SessionManager>(), start.sessionManager());
        QVERIFY(!providers.get<ConnectionNotifier>().connected());
        // Signed out (a token but no user): the sync controller exists and stays idle.
        QCOMPARE(&providers.get<tavlin::SyncNotifier>(), &providers.get<tavlin::SyncNotifier>());
        QVERIFY(providers.get<tavlin::SyncNotifier>().state() == tavlin::SyncState::disconnected);
        // While sync stays idle, the workspace repository has no change hook installed.
        QVERIFY(!start.databaseProvider()->workspaceRepo().hasChangeHook());
        const qint64 workspace =
            awaitTask(start.databaseProvider()->workspaceRepo().insert(QStringLiteral("Research")));
        QVERIFY(workspace > 0);
        // The new workspace reaches the notifier through a later delivery, so the test polls until
        // it lists exactly one.
        QVERIFY(waitUntil(
            [&] { return providers.get<WorkspacesNotifier>().workspaces()->size() == 1; }));
    }

    void startsWithoutTheBrowserLinkWhenThePortIsTaken()
    {
        // Holds a free loopback port; passing that port as browserLinkPort makes the browser
        // link's bind fail.
        QTcpServer squatter;
        QVERIFY(squatter.listen(QHostAddress::LocalHost, 0));
        StartRoutine start({.makeCredentialStore =
                                [] { return std::make_unique<tavlin::MemoryCredentialStore>(); },
                            .browserLinkPort = squatter.serverPort()});
        QCOMPARE(start.claimInstance(), SingleInstance::Claim::Primary);
        start.showWindow();
        awaitTask(start.startServices());
        QVERIFY(start.interfaceStarted());
        // The failed bind leaves the link down but still finishes the start, with exactly one
        // message box as a child of the window.
        QVERIFY(!start.browserLinkListening());
        const auto boxes = start.window()->findChildren<QMessageBox *>();
        QCOMPARE(boxes.size(), 1);
        QVERIFY2(boxes.first()->text().contains("in use by another program"),
                 qPrintable(boxes.first()->text()));
        // The library still works.
        QVERIFY(awaitTask(start.databaseProvider()->workspaceRepo().insert(QStringLiteral("W"))) >
                0);
    }

    void centring_data()
    {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QRect>("expected");
        // Worked example: on 1920 by 1080 the 1280 by 800 window sits at ((1920 - 1280) / 2, (1080
        // - 800) / 2) = (320, 140).
        QTest::newRow("full hd") << QRect(0, 0, 1920, 1080) << QRect(320, 140, 1280, 800);
        // The offset is counted from the top of the available area: x = (1440 - 1280) / 2 = 80, y
        // = 25 + (875 - 800) / 2 = 25 + 37 = 62, with the half pixel dropped.
        QTest::newRow("below a menu bar") << QRect(0, 25, 1440, 875) << QRect(80, 62, 1280, 800);
        // The available area's own left edge is added: x = 1920 + (2560 - 1280) / 2 = 2560, y =
        // (1440 - 800) / 2 = 320.
        QTest::newRow("second screen on the right")
            << QRect(1920, 0, 2560, 1440) << QRect(2560, 320, 1280, 800);
        // The window is larger than the screen; the offsets would be negative, but they are held
        // at 0 so the top-left corner, and with it the title bar, stays on screen.
        QTest::newRow("smaller screen keeps the title bar on it")
            << QRect(0, 0, 1024, 600) << QRect(0, 0, 1280, 800);
    }

    void centring()
    {
        QFETCH(QRect, available);
        QTEST(MainWindow::centredGeometry(QSize(1280, 800), available), "expected");
    }

    void contentReplacesThePlaceholder()
    {
        MainWindow window;
        // QPointer becomes null once the placeholder is deleted, which lets the test see its
        // removal without holding a dangling pointer.
        QPointer<QWidget> placeholder = window.content();
        auto *root = new QWidget;
        window.setContent(root);
        QCOMPARE(window.content(), root);
        // setContent gives the new root widget the window as its parent.
        QCOMPARE(root->parentWidget(), &window);
        // Polled, because the placeholder is allowed to be deleted later from the event loop
        // rather than inside setContent.
        QVERIFY(waitUntil([&] { return placeholder.isNull(); }));
    }

    void bringToFrontRestoresAMinimisedWindow()
    {
        MainWindow window;
        window.prepare();
        window.showMinimized();
        QVERIFY(window.isMinimized());
        window.bringToFront();
        QVERIFY(!window.isMinimized());
        QVERIFY(window.isVisible());
    }

    void theRunningCopyAnswersActivationRequests()
    {
        const QString folder = SessionManager::settingsFolder();
        SingleInstance running(folder);
        QCOMPARE(running.claim(), SingleInstance::Claim::Primary);
        QSignalSpy activations(&running, &SingleInstance::activationRequested);

        QLocalSocket stranger;
        stranger.connectToServer(SingleInstance::serverName(folder));
        QVERIFY(stranger.waitForConnected(2000));
        // A connection that sends anything other than the activation request is dropped by the
        // running copy and triggers no activation.
        stranger.write("delete everything\n");
        QVERIFY(waitUntil([&] { return stranger.state() == QLocalSocket::UnconnectedState; }));
        QCOMPARE(activations.count(), 0);

        QLocalSocket second;
        second.connectToServer(SingleInstance::serverName(folder));
        QVERIFY(second.waitForConnected(2000));
        // The exact request gets back the reply line and raises activationRequested exactly once.
        second.write(SingleInstance::kActivateRequest);
        QVERIFY(waitUntil([&] { return second.canReadLine(); }));
        QCOMPARE(second.readLine(), QByteArray(SingleInstance::kActivateReply));
        QCOMPARE(activations.count(), 1);
    }

    void aLockHeldByACopyThatDoesNotAnswerIsReported()
    {
        const QString folder = SessionManager::settingsFolder();
        QVERIFY(QDir().mkpath(folder));
        // The lock is held by this live test process, but no local server is listening behind it;
        // given 300 ms, claim() reports Unreachable rather than Primary or a second start.
        QLockFile held(SingleInstance::lockFilePath(folder)); // a live process, no socket
        QVERIFY(held.tryLock());
        SingleInstance late(folder);
        QCOMPARE(late.claim(300ms), SingleInstance::Claim::Unreachable);
    }

    void aTakenPortIsReportedWithoutBlocking()
    {
        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost));
        QTcpServer ours;
        // Binding the port the other server already listens on fails, which gives a real
        // serverError and errorString to turn into a reason.
        QVERIFY(!ours.listen(QHostAddress::LocalHost, other.serverPort()));
        const QString reason =
            tavlin::browserLinkFailureReason(9876, ours.serverError(), ours.errorString());
        QCOMPARE(reason, QString("port 9876 is in use by another program"));

        MainWindow window;
        window.prepare();
        window.show();
        // The call returns straight away with the box open, without running it as a blocking
        // dialog; the QPointer turns null once the accepted box is deleted.
        QPointer<QMessageBox> box = tavlin::reportBrowserLinkUnavailable(&window, reason);
        // Returned at once with the box open over the window.
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->parentWidget(), &window);
        QCOMPARE(box->text(),
                 QString("The browser link is unavailable: port 9876 is in use by another "
                         "program. Your library works as usual; quit the other program and "
                         "restart Tavlin Workspaces to connect the browser extension."));
        box->accept();
        QVERIFY(waitUntil([&] { return box.isNull(); }));
    }
};

TAVLIN_TEST(StartRoutineTest)
#include "start_routine_test.moc"
