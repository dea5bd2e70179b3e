/*
 * Defines the server's log category, showing info messages and above by default.
 */
#include "server_log.h"

Q_LOGGING_CATEGORY(lcSyncServer, "tavlin.sync.server", QtInfoMsg)
