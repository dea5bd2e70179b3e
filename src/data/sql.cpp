/*
 * Builds SQL text and bound arguments for conditions. Every column name is passed through
 * quoteIdentifier, and every value becomes a placeholder argument.
 */
#include "data/sql.h"

#include "data/date_time.h"

namespace tavlin
{

SqlValue::SqlValue(const QDateTime &v) : m_value(toDbSeconds(v)) {}

// Wraps the name in double quotes and doubles any embedded quote. For example, a"b becomes "a""b".
std::string quoteIdentifier(const char *name)
{
    std::string quoted = "\"";
    for (const char *p = name; *p; ++p) {
        if (*p == '"')
            quoted += '"';
        quoted += *p;
    }
    quoted += '"';
    return quoted;
}

Filter Filter::eq(const char *column, const SqlValue &value)
{
    // In SQL, comparing with NULL by = is never true, so a NULL value needs IS NULL.
    if (value.isNull())
        return Filter(quoteIdentifier(column) + " IS NULL", {});
    return Filter(quoteIdentifier(column) + " = ?", {value});
}

Filter Filter::ne(const char *column, const SqlValue &value)
{
    if (value.isNull())
        return Filter(quoteIdentifier(column) + " IS NOT NULL", {});
    return Filter(quoteIdentifier(column) + " <> ?", {value});
}

Filter Filter::in(const char *column, const std::vector<qint64> &values)
{
    // The literal 0 is false in SQLite, so the condition matches no row.
    if (values.empty())
        return Filter("0", {});
    std::string sql = quoteIdentifier(column) + " IN (";
    std::vector<SqlValue> args;
    args.reserve(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        sql += i == 0 ? "?" : ", ?";
        args.emplace_back(values[i]);
    }
    sql += ")";
    return Filter(std::move(sql), std::move(args));
}

Filter Filter::like(const char *column, const QString &pattern)
{
    // A backslash in the pattern escapes % and _.
    return Filter(quoteIdentifier(column) + " LIKE ? ESCAPE '\\'", {pattern});
}

Filter Filter::operator&&(const Filter &other) const
{
    // An empty filter matches every row, so it leaves the other side of an AND unchanged.
    if (isEmpty())
        return other;
    if (other.isEmpty())
        return *this;
    auto args = m_args;
    args.insert(args.end(), other.m_args.begin(), other.m_args.end());
    return Filter("(" + m_sql + ") AND (" + other.m_sql + ")", std::move(args));
}

Filter Filter::operator||(const Filter &other) const
{
    // An empty side matches every row, so the OR matches every row and is returned as an empty
    // filter.
    if (isEmpty() || other.isEmpty())
        return Filter();
    auto args = m_args;
    args.insert(args.end(), other.m_args.begin(), other.m_args.end());
    return Filter("(" + m_sql + ") OR (" + other.m_sql + ")", std::move(args));
}

} // namespace tavlin
