#pragma once

#include "support/stream.h"

#include <QObject>

namespace tavlin
{

class ExtensionBridge;

// Whether the browser extension is connected, for the sidebar's status. Follows the bridge's
// connection stream, which has no present value: until the next connect or disconnect it shows
// "not connected", even when the extension connected earlier.
class ConnectionNotifier : public QObject
{
    Q_OBJECT
public:
    explicit ConnectionNotifier(QObject *parent = nullptr);
    ~ConnectionNotifier() override;

    bool connected() const { return m_connected; }

    // Cancels any earlier subscription and follows the stream; every value is stored and
    // announced through changed(), synchronously, even when it equals the previous one.
    void watch(const ExtensionBridge &bridge);
    void watch(const Stream<bool> &connectionStream);
    void dispose();

Q_SIGNALS:
    void changed();

private:
    bool m_connected = false;
    Subscription m_subscription;
};

} // namespace tavlin
