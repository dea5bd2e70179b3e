#include "app/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcInstance, "tavlin.app.instance")

namespace tavlin
{
namespace
{
using std::chrono::milliseconds;

// A peer that has not sent its request by then is dropped.
constexpr milliseconds kPeerTimeout{2000};
constexpr qsizetype kMaxRequestBytes = 64;
} // namespace

SingleInstance::SingleInstance(QString settingsFolder, QObject *parent)
    : QObject(parent), m_folder(std::move(settingsFolder)), m_lock(lockFilePath(m_folder))
{
    // Only the process named in the lock file decides whether a lock is stale: a running copy
    // keeps its lock however long it runs.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance()
{
    m_server.close();
}

QString SingleInstance::serverName(const QString &settingsFolder)
{
    const QByteArray folder = QFileInfo(settingsFolder).absoluteFilePath().toUtf8();
    const QByteArray hash = QCryptographicHash::hash(folder, QCryptographicHash::Sha256).toHex();
    return QStringLiteral("tavlin-workspaces-") + QString::fromLatin1(hash.left(16));
}

QString SingleInstance::lockFilePath(const QString &settingsFolder)
{
    return QDir(settingsFolder).filePath(QStringLiteral("instance.lock"));
}

SingleInstance::Claim SingleInstance::claim(milliseconds patience)
{
    QDir().mkpath(m_folder);
    const QDeadlineTimer deadline(patience);
    for (;;) {
        if (m_lock.tryLock(0)) {
            listen();
            return Claim::Primary;
        }
        if (m_lock.error() != QLockFile::LockFailedError) {
            // No lock can be taken here (for example a read-only folder): run without the
            // single-copy guard rather than not at all.
            qCWarning(lcInstance).noquote()
                << "[App] Cannot take the instance lock in" << m_folder << "; running unguarded";
            return Claim::Primary;
        }
        const auto left = milliseconds(deadline.remainingTime());
        if (askRunningCopyToActivate(std::min(left, milliseconds(1000))))
            return Claim::HandedOver;
        if (deadline.hasExpired())
            return Claim::Unreachable;
        // The other copy may still be starting (lock taken, socket not yet open), or may
        // have just ended: try both again shortly.
        QThread::msleep(100);
    }
}

bool SingleInstance::askRunningCopyToActivate(milliseconds wait)
{
    const QDeadlineTimer deadline(wait);
    QLocalSocket socket;
    socket.connectToServer(serverName(m_folder));
    if (!socket.waitForConnected(int(deadline.remainingTime())))
        return false;
    socket.write(kActivateRequest);
    if (!socket.waitForBytesWritten(int(deadline.remainingTime())))
        return false;
    QByteArray reply;
    while (!reply.contains('\n') && socket.waitForReadyRead(int(deadline.remainingTime())))
        reply += socket.readAll();
    return reply == kActivateReply;
}

void SingleInstance::listen()
{
    const QString name = serverName(m_folder);
    m_server.setSocketOptions(QLocalServer::UserAccessOption);
    if (!m_server.listen(name)) {
        // A socket left behind by a copy that crashed; the lock says no copy runs now.
        QLocalServer::removeServer(name);
        if (!m_server.listen(name)) {
            qCWarning(lcInstance).noquote()
                << "[App] Cannot open the local socket for a second start:"
                << m_server.errorString();
            return;
        }
    }
    connect(&m_server, &QLocalServer::newConnection, this, &SingleInstance::serve);
}

void SingleInstance::serve()
{
    while (QLocalSocket *peer = m_server.nextPendingConnection()) {
        connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
        QTimer::singleShot(kPeerTimeout, peer, [peer] { peer->abort(); });
        connect(peer, &QLocalSocket::readyRead, this, [this, peer] {
            if (!peer->canReadLine()) {
                if (peer->bytesAvailable() > kMaxRequestBytes)
                    peer->abort();
                return;
            }
            const QByteArray request = peer->readLine(kMaxRequestBytes);
            if (request != kActivateRequest) {
                peer->abort();
                return;
            }
            peer->write(kActivateReply);
            peer->flush();
            peer->disconnectFromServer();
            Q_EMIT activationRequested();
        });
    }
}

} // namespace tavlin
