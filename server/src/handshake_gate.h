#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>

namespace tavlin::server
{

// Looks at the head of the HTTP request on a new connection without consuming it, and passes
// on only a WebSocket upgrade for the sync socket's path. Anything else gets a plain HTTP answer
// (404 for another path, 426 for a plain GET, 405, 400, 431) and is closed. Deletes itself.
class HandshakeGate : public QObject
{
    Q_OBJECT
public:
    HandshakeGate(QTcpSocket *socket, QString path, std::chrono::milliseconds timeout,
                  QObject *parent = nullptr);

Q_SIGNALS:
    void accepted(QTcpSocket *socket);

private:
    void inspect();
    void refuse(int status, const char *reason, const QByteArray &body);
    void finish();

    QPointer<QTcpSocket> m_socket;
    QString m_path;
    QTimer m_timer;
    bool m_done = false;
};

} // namespace tavlin::server
