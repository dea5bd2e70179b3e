/*
 * Keeps an in-memory sync log that records only while it is open. The open flag is stored in the
 * session's syncLogOpen value and restored at creation. Each opening starts with an endpoint line.
 * The oldest entries are dropped once the list exceeds kMaxEntries.
 */
#include "providers/sync_log_notifier.h"

#include "config/environment.h"
#include "services/session_manager.h"
#include "support/async.h"

#include <stdexcept>

namespace tavlin
{

namespace
{

// The environment's endpoint; the one compiled into the build before the environment is set.
QString currentEndpoint()
{
    // Environment::current throws std::logic_error when no environment is set; the build endpoint
    // is used then.
    try {
        return Environment::current().endpoint;
    } catch (const std::logic_error &) {
        return Environment::buildEndpoint();
    }
}

} // namespace

SyncLogNotifier::SyncLogNotifier(SessionManager &session, QObject *parent)
    : SyncLogNotifier(session, currentEndpoint(), parent)
{
}

SyncLogNotifier::SyncLogNotifier(SessionManager &session, QString endpoint, QObject *parent)
    : QObject(parent), m_session(session), m_endpoint(std::move(endpoint))
{
    const Json saved = m_session.value("syncLogOpen");
    // Anything other than the boolean true, including a missing value, means closed.
    m_open = saved.is_boolean() && saved.get<bool>();
    // Restores the header line without emitting, as nothing is connected yet.
    if (m_open)
        append(endpointLine(), false);
}

QString SyncLogNotifier::endpointLine() const
{
    return QStringLiteral("Endpoint: ") + m_endpoint;
}

void SyncLogNotifier::append(const QString &message, bool isError)
{
    m_entries.append(SyncLogEntry{QDateTime::currentDateTime(), message, isError});
    // Drops just enough of the oldest entries: one over the cap removes the first.
    if (m_entries.size() > kMaxEntries)
        m_entries.remove(0, m_entries.size() - kMaxEntries);
}

void SyncLogNotifier::log(const QString &message, bool isError)
{
    // A closed log drops messages without notifying.
    if (!m_open)
        return;
    append(message, isError);
    Q_EMIT changed();
}

void SyncLogNotifier::start()
{
    m_open = true;
    // Clearing before appending makes the endpoint line the first entry.
    m_entries.clear();
    // The save runs detached, so the log opens before the setting is written.
    startDetached(m_session.saveSyncLogOpen(true), QStringLiteral("[Sync] Saving syncLogOpen"));
    append(endpointLine(), false);
    Q_EMIT changed();
}

void SyncLogNotifier::stop()
{
    m_open = false;
    m_entries.clear();
    // The save runs detached; the cleared log and the signal do not wait for the setting to be
    // written.
    startDetached(m_session.saveSyncLogOpen(false), QStringLiteral("[Sync] Saving syncLogOpen"));
    Q_EMIT changed();
}

} // namespace tavlin
