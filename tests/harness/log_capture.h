#pragma once

// Records the debug-console lines written while it exists (and still passes them on).

#include <QMutex>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tavlin::test
{

class LogCapture
{
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const;
    // Lines that start with the prefix.
    QStringList linesStartingWith(const QString &prefix) const;
    // Whether some line contains the text.
    bool contains(const QString &text) const;
    int count(const QString &text) const;
    void clear();

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    mutable QMutex m_mutex;
    QStringList m_lines;
    QtMessageHandler m_previous = nullptr;
    LogCapture *m_outer = nullptr;
};

} // namespace tavlin::test
