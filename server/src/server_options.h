#pragma once

#include "password_hasher.h"
#include "wall_clock.h"

#include <QHostAddress>
#include <QString>
#include <QTimeZone>

#include <chrono>

namespace tavlin::server
{

inline constexpr quint16 kDefaultPort = 8765;
inline constexpr const char *kDefaultSocketPath = "/v1/socket/msgpack";

struct ServerOptions {
    QHostAddress host = QHostAddress::LocalHost;
    quint16 port = kDefaultPort; // 0 picks a free port
    QString dataDir;             // holds the SQLite file; created when missing
    // Both set: serve wss:// with this PEM certificate (chain) and private key.
    QString tlsCertificateFile;
    QString tlsKeyFile;
    QString socketPath = kDefaultSocketPath;
    qint64 maxMessageBytes = 32 * 1024 * 1024;
    std::chrono::seconds tokenLifetime = std::chrono::hours(24 * 30);
    PasswordHashing passwordHashing = PasswordHashing::interactive;
    // "sync_update" events to one connection are gathered over this time, so that a burst of
    // changes (a reorder pushes one change per record) starts one full sync, not dozens.
    // Zero sends each event at once.
    std::chrono::milliseconds eventDelay{200};
    std::chrono::milliseconds handshakeTimeout{10000};
    WallClock::Source clock; // the current instant; the system clock when empty
    QTimeZone timeZone = QTimeZone::systemTimeZone(); // zone of the server's wall-clock times
};

} // namespace tavlin::server
