#include "services/sync/transport_policy.h"

#include <QHostAddress>

namespace tavlin
{

bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QString literal = host;
    // Bracketed IPv6 hosts such as "[::1]" are unwrapped, since QHostAddress parses only the bare
    // literal.
    if (literal.startsWith(u'[') && literal.endsWith(u']'))
        literal = literal.mid(1, literal.size() - 2);
    QHostAddress address;
    // A host name other than localhost does not parse as an address and counts as non-loopback; no
    // name lookup happens.
    if (!address.setAddress(literal))
        return false;
    return address.isLoopback();
}

std::optional<QString> transportRefusal(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("invalid sync address \"%1\"").arg(url.toString());
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("wss"))
        return std::nullopt;
    if (scheme == QLatin1String("ws")) {
        if (isLoopbackHost(url.host()))
            return std::nullopt;
        return QStringLiteral("refusing unencrypted ws:// to non-loopback host %1; use wss://")
            .arg(url.host());
    }
    return QStringLiteral("unsupported scheme \"%1\" for the sync address").arg(url.scheme());
}

} // namespace tavlin
