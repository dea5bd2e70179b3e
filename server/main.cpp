/*
 * Entry point for the sync server. It parses the command line and then prints help, reports a
 * usage error, runs the admin mode that grants or revokes super administrator rights in an
 * existing data file, or starts SyncServer and runs the Qt event loop. Signals reach the loop
 * through a socket pair: the handler only writes one byte, and a QSocketNotifier on the other end
 * quits the loop on the Qt side, after which server.stop() runs. Exit status is 0 on success, 1 on
 * a runtime failure and 2 on a bad command line.
 */
#include "account_service.h"
#include "command_line.h"
#include "store.h"
#include "sync_server.h"

#include <QCoreApplication>
#include <QDir>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace tavlin::server;

namespace
{

// Both ends stay -1 until socketpair succeeds. onSignal writes to end 1 and the notifier reads end
// 0.
int signalPipe[2] = {-1, -1};

void onSignal(int)
{
    const char byte = 1;
    // Only a single write happens in the handler, because write is async-signal-safe. Its result
    // is ignored on purpose.
    [[maybe_unused]] auto written = ::write(signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM end the event loop, so the data file is closed cleanly.
void quitOnSignals(QCoreApplication &app)
{
    // If the pair cannot be created, no handlers are installed and the signals keep their default
    // action, so stop() is not reached.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
        char byte;
        // Drains the byte so that the notifier does not fire again.
        [[maybe_unused]] auto got = ::read(signalPipe[0], &byte, 1);
        QCoreApplication::quit();
    });
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
}

int runAdmin(const CommandLine &command)
{
    const QString file = Store::fileIn(command.options.dataDir);
    // A missing file is reported here before any Store is opened.
    if (!QFileInfo::exists(file)) {
        std::fprintf(stderr, "No data file at %s\n", qPrintable(file));
        return 1;
    }
    try {
        Store store(file);
        const bool on = !command.revoke;
        // A false result is treated as meaning that no account has this e-mail.
        if (!AccountService::setSuperadmin(store, command.adminEmail.toStdString(), on)) {
            std::fprintf(stderr, "No account with the e-mail %s\n", qPrintable(command.adminEmail));
            return 1;
        }
        std::printf("%s %s a super administrator\n", qPrintable(command.adminEmail),
                    on ? "is now" : "is no longer");
        return 0;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName("tavlin-sync-server");
    const CommandLine command = parseCommandLine(QCoreApplication::arguments());
    switch (command.mode) {
    case CommandLine::Mode::help:
        std::printf("%s", qPrintable(command.message));
        return 0;
    case CommandLine::Mode::error:
        std::fprintf(stderr, "tavlin-sync-server: %s (see --help)\n", qPrintable(command.message));
        return 2;
    case CommandLine::Mode::admin:
        return runAdmin(command);
    case CommandLine::Mode::serve:
        break;
    }

    SyncServer server(command.options);
    quint16 port = 0;
    try {
        // start() returns the bound port and reports failure by throwing, which ends the program
        // with status 1.
        port = server.start();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "tavlin-sync-server: %s\n", e.what());
        return 1;
    }
    std::printf("listening on %s:%u\n", qPrintable(command.options.host.toString()), port);
    std::fflush(stdout);
    // The signal handlers are installed only after the server has started.
    quitOnSignals(app);
    const int status = app.exec();
    server.stop();
    return status;
}
