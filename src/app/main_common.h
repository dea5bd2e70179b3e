#pragma once

namespace tavlin {

// The start routine: brings up the window, the database, the browser link, the settings and
// the sync client in order, then shows the interface. Returns the event loop's exit code.
int mainCommon(int argc, char **argv);

} // namespace tavlin
