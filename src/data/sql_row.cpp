/*
 * Reads typed values from the current result row of an SQLite statement. The optional readers
 * check for SQL NULL first, and date-times are converted from stored seconds.
 */
#include "data/sql_row.h"

#include "data/date_time.h"

#include <sqlite3.h>

namespace tavlin
{

bool SqlRow::isNull(int column) const
{
    return sqlite3_column_type(m_statement, column) == SQLITE_NULL;
}

qint64 SqlRow::integer(int column) const
{
    return sqlite3_column_int64(m_statement, column);
}

std::optional<qint64> SqlRow::optionalInteger(int column) const
{
    // integer alone would read NULL as 0.
    if (isNull(column))
        return std::nullopt;
    return integer(column);
}

QString SqlRow::text(int column) const
{
    // The bytes are taken after the text call, so the length matches the UTF-8 text just returned.
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
    return QString::fromUtf8(data, sqlite3_column_bytes(m_statement, column));
}

std::optional<QString> SqlRow::optionalText(int column) const
{
    if (isNull(column))
        return std::nullopt;
    return text(column);
}

QDateTime SqlRow::dateTime(int column) const
{
    return fromDbSeconds(integer(column));
}

} // namespace tavlin
