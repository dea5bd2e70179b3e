#pragma once

#include "server_options.h"

#include <QStringList>

#include <optional>
#include <utility>

namespace tavlin::server
{

struct CommandLine {
    enum class Mode { serve, admin, help, error };
    Mode mode = Mode::serve;
    ServerOptions options;
    QString adminEmail;  // admin: the account to mark
    bool revoke = false; // admin: take the mark away instead
    QString message;     // help text or the error
};

// "HOST:PORT" or "[IPv6]:PORT"; a port of 0 picks a free one.
std::optional<std::pair<QHostAddress, quint16>> parseListenAddress(const QString &text);

// Reads the arguments (the first being the program) of
//   tavlin-sync-server [--listen HOST:PORT] [--data DIR] [--tls-cert FILE --tls-key FILE] ...
//   tavlin-sync-server admin --data DIR --superadmin EMAIL [--revoke]
CommandLine parseCommandLine(const QStringList &arguments);

} // namespace tavlin::server
