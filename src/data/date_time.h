#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>

namespace tavlin
{

// Date-times are stored as whole seconds since the Unix epoch and read back as local time.
qint64 toDbSeconds(const QDateTime &time);
QDateTime fromDbSeconds(qint64 seconds);

// The current local wall-clock time with microseconds (QDateTime only keeps milliseconds).
struct PreciseNow {
    QDateTime time;       // local, millisecond precision
    int microseconds = 0; // the microseconds within the millisecond, 0..999
};
PreciseNow preciseNow();

// ISO-8601 text of local time without a zone designator: 2024-05-01T14:03:07.123, with three more
// digits when the microseconds are not zero (2024-05-01T14:03:07.123456).
QString toIsoLocal(const QDateTime &time, int microseconds = 0);
QString toIsoLocal(const PreciseNow &now);

// Makes the C library read the system time zone once. With TZ unset, glibc looks at
// /etc/localtime again for every local-time conversion, which dominates reading large lists
// (two conversions a row). Sets TZ to ":/etc/localtime" only when TZ is unset and the file
// exists; a change of the system zone is then seen at the next start. Call before any thread
// starts.
void pinLocalTimeZone();

} // namespace tavlin
