/*
 * Runs the process start in order: it pins the time zone, creates the application, claims the
 * single copy, shows the window, starts the services without waiting for them, and runs the event
 * loop.
 */
#include "app/main_common.h"

#include "app/main_window.h"
#include "app/start_routine.h"
#include "config/environment.h"
#include "data/date_time.h"
#include "support/async.h"

#include <QApplication>
#include <QMessageBox>

namespace tavlin
{

int mainCommon(int argc, char **argv)
{
    pinLocalTimeZone();
    QApplication app(argc, argv);
    Environment::initialize();

    // Stays on the stack until exec() returns, so the objects it owns live for the whole event
    // loop.
    StartRoutine start;
    switch (start.claimInstance()) {
    case SingleInstance::Claim::Primary:
        break;
    case SingleInstance::Claim::HandedOver:
        return 0; // the running copy has come to the front
    case SingleInstance::Claim::Unreachable:
        // This dialog has no parent window yet, and the call blocks until the user dismisses it.
        QMessageBox::warning(nullptr, QStringLiteral("Tavlin Workspaces"),
                             QStringLiteral("Tavlin Workspaces is already running, but it does "
                                            "not respond. Close the other copy, or end it if it "
                                            "hangs, and start Tavlin Workspaces again."));
        return 1;
    }

    start.showWindow();
    // The services are started detached rather than awaited, so the event loop drives them while
    // the placeholder is visible.
    startDetached(start.startServices(), QStringLiteral("Start-up"));
    return app.exec();
}

} // namespace tavlin
