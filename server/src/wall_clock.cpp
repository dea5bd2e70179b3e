/*
 * Turns timestamp text into a microsecond count of wall-clock time in the server's time zone, so
 * timestamps can be compared in order, and formats the current time the same way. A small
 * forward-only Reader consumes the fixed-width fields. order() builds the count from the date and
 * time fields, and converts a trailing zone designator into the server's zone. The clock source
 * and zone are injectable for tests, with defaults chosen in the constructor.
 */
#include "wall_clock.h"

#include <QDate>

#include <cctype>

namespace tavlin::server
{

namespace
{

constexpr qint64 kMicrosPerSecond = 1000000;
// Subtracting this from a Julian day gives days since 1970-01-01.
constexpr qint64 kUnixEpochJulianDay = 2440588;

class Reader
{
public:
    explicit Reader(std::string_view text) : m_text(text) {}

    bool atEnd() const { return m_pos == m_text.size(); }
    char peek() const { return atEnd() ? '\0' : m_text[m_pos]; }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++m_pos;
        return true;
    }
    // Exactly `count` digits.
    std::optional<int> digits(int count)
    {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            if (atEnd() || !std::isdigit(static_cast<unsigned char>(m_text[m_pos])))
                return std::nullopt;
            value = value * 10 + (m_text[m_pos++] - '0');
        }
        return value;
    }
    // One to nine digits of a fraction of a second, as microseconds.
    std::optional<qint64> fractionMicros()
    {
        qint64 micros = 0;
        int count = 0;
        while (!atEnd() && std::isdigit(static_cast<unsigned char>(m_text[m_pos]))) {
            // Digits past the sixth are consumed but dropped, so ".1234567" gives 123456 µs.
            if (count < 6)
                micros = micros * 10 + (m_text[m_pos] - '0');
            ++count;
            ++m_pos;
        }
        if (count == 0 || count > 9)
            return std::nullopt;
        // Short fractions are scaled up: ".5" gives 500000 µs.
        for (int i = count; i < 6; ++i)
            micros *= 10;
        return micros;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

} // namespace

WallClock::WallClock(Source source, QTimeZone zone)
    : m_source(source ? std::move(source) : Source([] { return QDateTime::currentDateTimeUtc(); })),
      m_zone(zone.isValid() ? std::move(zone) : QTimeZone::systemTimeZone())
{
}

QDateTime WallClock::now() const
{
    return m_source();
}

qint64 WallClock::nowSecsSinceEpoch() const
{
    return m_source().toSecsSinceEpoch();
}

std::string WallClock::stamp() const
{
    // Milliseconds in the server's zone without a zone suffix, so order() reads a stamp back as
    // exactly its written wall time.
    return m_source().toTimeZone(m_zone).toString("yyyy-MM-ddTHH:mm:ss.zzz").toStdString();
}

std::optional<qint64> WallClock::order(std::string_view text) const
{
    Reader r(text);
    auto year = r.digits(4);
    if (!year || !r.take('-'))
        return std::nullopt;
    auto month = r.digits(2);
    if (!month || !r.take('-'))
        return std::nullopt;
    auto day = r.digits(2);
    if (!day || !(r.take('T') || r.take(' ')))
        return std::nullopt;
    auto hour = r.digits(2);
    if (!hour || !r.take(':'))
        return std::nullopt;
    auto minute = r.digits(2);
    if (!minute)
        return std::nullopt;
    int second = 0;
    qint64 fraction = 0;
    // Seconds are optional, and a fraction is only accepted after seconds.
    if (r.take(':')) {
        auto s = r.digits(2);
        if (!s)
            return std::nullopt;
        second = *s;
        if (r.take('.') || r.take(',')) {
            auto f = r.fractionMicros();
            if (!f)
                return std::nullopt;
            fraction = *f;
        }
    }
    const QDate date(*year, *month, *day);
    // A second of 60 is rejected, and QDate rejects impossible days such as a 31st in a 30-day
    // month.
    if (!date.isValid() || *hour > 23 || *minute > 59 || second > 59)
        return std::nullopt;

    const qint64 days = date.toJulianDay() - kUnixEpochJulianDay;
    qint64 wall = ((days * 24 + *hour) * 60 + *minute) * 60 + second;
    wall = wall * kMicrosPerSecond + fraction;

    // Text without a zone is taken as wall time already and is not converted.
    if (r.atEnd())
        return wall;

    // A zone designator: turn the instant into wall-clock time of the server's zone.
    int offsetSeconds = 0;
    if (r.take('Z')) {
        offsetSeconds = 0;
    } else {
        // The sign is read before take() moves past it.
        const char sign = r.peek();
        if (!(r.take('+') || r.take('-')))
            return std::nullopt;
        auto oh = r.digits(2);
        if (!oh)
            return std::nullopt;
        r.take(':');
        auto om = r.digits(2);
        if (!om || *oh > 23 || *om > 59)
            return std::nullopt;
        // The colon is optional: "+0200" and "+02:00" both give 7200 seconds.
        offsetSeconds = (*oh * 60 + *om) * 60 * (sign == '-' ? -1 : 1);
    }
    if (!r.atEnd())
        return std::nullopt;
    const qint64 utcMicros = wall - qint64(offsetSeconds) * kMicrosPerSecond;
    const auto instant = QDateTime::fromMSecsSinceEpoch(utcMicros / 1000, QTimeZone::utc());
    // The offset is taken at that instant, so daylight saving is respected. For example,
    // 12:00+02:00 is 10:00 UTC and becomes 11:00 in a zone at UTC+1.
    return utcMicros + qint64(m_zone.offsetFromUtc(instant)) * kMicrosPerSecond;
}

} // namespace tavlin::server
