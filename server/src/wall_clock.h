#pragma once

#include <QDateTime>
#include <QTimeZone>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavlin::server
{

// The server's notion of "now" and of the order of the date-time texts devices send.
//
// Devices write their times as ISO-8601 local wall-clock time without a zone designator. The
// server writes its own times the same way, in its configured zone, and orders texts as
// wall-clock times of that zone. A text that does carry a zone (Z or an offset) is first
// converted into the server's zone, so it orders correctly against the others.
class WallClock
{
public:
    using Source = std::function<QDateTime()>; // the current instant

    explicit WallClock(Source source = {}, QTimeZone zone = QTimeZone::systemTimeZone());

    QDateTime now() const;
    qint64 nowSecsSinceEpoch() const;

    // Now as wall-clock text of the server's zone, with milliseconds: 2024-05-01T14:03:07.123
    std::string stamp() const;

    // Microseconds of the wall-clock time the text names (counted as if it were UTC), for
    // ordering only. None when the text is not an ISO-8601 date-time.
    std::optional<qint64> order(std::string_view text) const;

private:
    Source m_source;
    QTimeZone m_zone;
};

} // namespace tavlin::server
