#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
#include <QString>

namespace tavlin
{

class SessionManager;

struct SyncLogEntry {
    QDateTime time; // local time of writing
    QString message;
    bool isError = false;

    bool operator==(const SyncLogEntry &) const = default;
};

// The in-app sync log: timestamped lines written by the sync engine and the sync controller,
// kept only while the log is open (the settings key syncLogOpen), at most kMaxEntries, oldest
// first. changed() is emitted synchronously after every change, to listeners in the order they
// connected.
class SyncLogNotifier : public QObject
{
    Q_OBJECT
public:
    static constexpr int kMaxEntries = 500;

    // Reads syncLogOpen; the endpoint line names the build's sync endpoint.
    explicit SyncLogNotifier(SessionManager &session, QObject *parent = nullptr);
    // The same, naming the given endpoint.
    SyncLogNotifier(SessionManager &session, QString endpoint, QObject *parent = nullptr);

    // Appends a line while the log is open; does nothing while it is closed.
    void log(const QString &message, bool isError = false);
    // Opens the log: a fresh list whose first line names the endpoint.
    void start();
    // Closes the log and empties it.
    void stop();

    const QList<SyncLogEntry> &entries() const { return m_entries; }
    bool syncLogOpen() const { return m_open; }

Q_SIGNALS:
    void changed();

private:
    void append(const QString &message, bool isError);
    QString endpointLine() const;

    SessionManager &m_session;
    QString m_endpoint;
    QList<SyncLogEntry> m_entries;
    bool m_open = false;
};

} // namespace tavlin
