#pragma once

#include <QObject>

#include <optional>

namespace tavlin
{

// The workspace the user is working in. Notifies only when the value actually changes.
class ActiveWorkspaceNotifier : public QObject
{
    Q_OBJECT
public:
    explicit ActiveWorkspaceNotifier(QObject *parent = nullptr);

    std::optional<qint64> activeWorkspaceId() const { return m_activeWorkspaceId; }
    void set(std::optional<qint64> id);

Q_SIGNALS:
    void changed();

private:
    std::optional<qint64> m_activeWorkspaceId;
};

} // namespace tavlin
