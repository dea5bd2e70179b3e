#pragma once

// Loopback clients for the local WebSocket server's tests.

#include "harness/test_support.h"

#include <QHostAddress>
#include <QTcpSocket>
#include <QUrl>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <memory>

namespace tavlin::test
{

// JSON written with single quotes, which keeps C++ literals readable: "{'type':'pull_tabs'}".
inline QString jsonText(QString singleQuoted)
{
    return singleQuoted.replace(u'\'', u'"');
}
inline nlohmann::ordered_json jsonOf(const QString &singleQuoted)
{
    return nlohmann::ordered_json::parse(jsonText(singleQuoted).toStdString());
}

inline constexpr char kTestExtensionOrigin[] =
    "chrome-extension://abcdefghijklmnopabcdefghijklmnop";

// Sends a raw request head and collects everything the server answers until it closes.
inline QByteArray rawExchange(quint16 port, const QByteArray &request, int timeoutMs = 5000)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return {};
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { answer += socket.readAll(); });
    socket.write(request);
    waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
    answer += socket.readAll();
    return answer;
}

// A WebSocket client connected with the given Origin, or null when the handshake fails.
inline std::unique_ptr<QWebSocket>
connectClient(quint16 port, const QString &origin = kTestExtensionOrigin, int timeoutMs = 5000)
{
    auto client = std::make_unique<QWebSocket>(origin);
    client->open(QUrl(QStringLiteral("ws://127.0.0.1:%1/").arg(port)));
    if (!waitUntil([&] { return client->state() == QAbstractSocket::ConnectedState; }, timeoutMs))
        return nullptr;
    return client;
}

} // namespace tavlin::test
