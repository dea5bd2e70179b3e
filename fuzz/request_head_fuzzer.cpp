// Input: the bytes of an HTTP request head as a client might send it.

#include "services/web_socket_server.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray head(reinterpret_cast<const char *>(data), qsizetype(size));
    if (tavlin::WebSocketServer::isAcceptableUpgrade(head)) {
        // Whatever is accepted is a GET upgrade from an extension origin.
        if (!head.startsWith("GET ") || !head.toLower().contains("extension://"))
            std::abort();
    }
    const qsizetype colon = head.indexOf(':');
    tavlin::WebSocketServer::isExtensionOrigin(colon < 0 ? head : head.mid(colon + 1).trimmed());
    return 0;
}
