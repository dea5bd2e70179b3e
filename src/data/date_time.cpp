#include "data/date_time.h"

#include <QFileInfo>
#include <QtGlobal>

#include <array>
#include <chrono>

namespace tavlin
{

qint64 toDbSeconds(const QDateTime &time)
{
    // Whole seconds, rounded down also before 1970.
    const qint64 ms = time.toMSecsSinceEpoch();
    return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
}

QDateTime fromDbSeconds(qint64 seconds)
{
    // Every local date-time costs a time-zone lookup (with glibc and TZ unset, a stat() of
    // /etc/localtime). Rows read together often share their times (written by one operation), so
    // recent conversions are kept, per thread.
    struct Entry {
        qint64 seconds = 0;
        QDateTime local;
    };
    constexpr size_t kSlots = 256;
    thread_local std::array<Entry, kSlots> recent;
    Entry &entry = recent[size_t(seconds) % kSlots];
    if (!entry.local.isValid() || entry.seconds != seconds)
        entry = {seconds, QDateTime::fromSecsSinceEpoch(seconds)};
    return entry.local;
}

PreciseNow preciseNow()
{
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return {QDateTime::fromMSecsSinceEpoch(us / 1000), int(us % 1000)};
}

QString toIsoLocal(const QDateTime &time, int microseconds)
{
    QString text = time.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (microseconds != 0)
        text += QStringLiteral("%1").arg(microseconds, 3, 10, QLatin1Char('0'));
    return text;
}

QString toIsoLocal(const PreciseNow &now)
{
    return toIsoLocal(now.time, now.microseconds);
}

void pinLocalTimeZone()
{
    if (qEnvironmentVariableIsSet("TZ") || !QFileInfo::exists(QStringLiteral("/etc/localtime")))
        return;
    qputenv("TZ", ":/etc/localtime");
}

} // namespace tavlin
