#pragma once

#include <QLoggingCategory>

// Lines start with "[SyncServer]". Payloads are never written: they hold passwords and tokens.
Q_DECLARE_LOGGING_CATEGORY(lcSyncServer)
