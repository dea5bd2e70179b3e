/*
 * Mirrors the extension bridge's connection stream into a flag and a changed signal, keeping one
 * subscription at a time.
 */
#include "providers/connection_notifier.h"

#include "services/extension_bridge.h"

namespace tavlin
{

ConnectionNotifier::ConnectionNotifier(QObject *parent) : QObject(parent) {}

ConnectionNotifier::~ConnectionNotifier() = default;

void ConnectionNotifier::watch(const ExtensionBridge &bridge)
{
    watch(bridge.connectionStream());
}

void ConnectionNotifier::watch(const Stream<bool> &connectionStream)
{
    // Cancelling first stops an earlier stream from still writing m_connected.
    m_subscription.cancel();
    m_subscription = connectionStream.listen([this](bool connected) {
        m_connected = connected;
        Q_EMIT changed();
    });
}

void ConnectionNotifier::dispose()
{
    // After dispose the last connected value stays readable, but no more updates arrive.
    m_subscription.cancel();
}

} // namespace tavlin
