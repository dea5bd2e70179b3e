#pragma once

#include <QString>
#include <QUrl>

#include <optional>

namespace tavlin
{

// Whether the host is this machine's loopback interface: "localhost", 127.0.0.0/8 or ::1.
bool isLoopbackHost(const QString &host);

// Why the sync connection must not be opened to this address, or none when it may be.
// wss:// is always allowed (the server's certificate is checked against the system's trust
// store); plain ws:// only to a loopback host; any other scheme never.
std::optional<QString> transportRefusal(const QUrl &url);

} // namespace tavlin
