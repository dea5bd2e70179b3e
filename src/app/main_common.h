#pragma once

namespace tavlin
{

// The start routine: brings up the window, the database, the browser link, the settings and
// the sync client in order, then shows the interface. A second start on the same account
// brings the running copy's window to the front and returns 0 at once. Returns the event
// loop's exit code.
int mainCommon(int argc, char **argv);

} // namespace tavlin
