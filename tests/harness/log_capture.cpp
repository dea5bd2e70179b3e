/*
 * Captures Qt log messages for the lifetime of each LogCapture by installing a message handler in
 * the constructor and restoring the previous one in the destructor. Captures nest as a stack
 * through g_current and m_outer, so they must be destroyed in reverse order of creation. The
 * handler appends each message to every capture in the chain and then passes it to the handler
 * that was installed before the outermost capture.
 */
#include "harness/log_capture.h"

#include <QMutexLocker>

namespace tavlin::test
{

namespace
{
LogCapture *g_current = nullptr;
QMutex g_install;
} // namespace

LogCapture::LogCapture()
{
    QMutexLocker lock(&g_install);
    m_outer = g_current;
    g_current = this;
    // For a nested capture the previous handler is this same function, which the handler never
    // calls again.
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    QMutexLocker lock(&g_install);
    qInstallMessageHandler(m_previous);
    g_current = m_outer;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&g_install);
        // Every capture in the chain records; the handler before the outermost one prints.
        for (LogCapture *capture = g_current; capture; capture = capture->m_outer) {
            QMutexLocker lines(&capture->m_mutex);
            capture->m_lines << message;
            previous = capture->m_previous;
        }
    }
    // Skipping the handler itself avoids calling back into it endlessly.
    if (previous && previous != &LogCapture::handler)
        previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    // Returns a copy under the lock, so callers can search it without holding the mutex.
    return m_lines;
}

QStringList LogCapture::linesStartingWith(const QString &prefix) const
{
    QStringList result;
    for (const QString &line : lines()) {
        if (line.startsWith(prefix))
            result << line;
    }
    return result;
}

bool LogCapture::contains(const QString &text) const
{
    return count(text) > 0;
}

int LogCapture::count(const QString &text) const
{
    int n = 0;
    for (const QString &line : lines()) {
        if (line.contains(text))
            ++n;
    }
    return n;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}

} // namespace tavlin::test
