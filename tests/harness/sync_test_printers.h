#pragma once

// Lets QCOMPARE print the sync connection and sign-in states by name.

#include "providers/auth_notifier.h"
#include "services/sync/ws_client.h"

#include <QByteArray>

namespace tavlin
{
inline char *toString(WsConnectionState state)
{
    return qstrdup(wsConnectionStateName(state).toUtf8().constData());
}
inline char *toString(AuthState state)
{
    return qstrdup(authStateName(state).toUtf8().constData());
}
} // namespace tavlin
