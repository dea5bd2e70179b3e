#pragma once

// Building blocks of the query layer: bound values, conditions, ordering and table sets.
// Column names come from the program's own constants; every value is bound as a parameter.

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavlin
{

// A value bound to a statement parameter: NULL, integer, real or text. Booleans become 0/1 and
// date-times whole seconds since the epoch.
class SqlValue
{
public:
    using Variant = std::variant<std::monostate, qint64, double, QString>;

    SqlValue() = default;
    SqlValue(std::nullopt_t) {}
    SqlValue(std::nullptr_t) {}
    SqlValue(int v) : m_value(qint64(v)) {}
    SqlValue(qint64 v) : m_value(v) {}
    SqlValue(bool v) : m_value(qint64(v ? 1 : 0)) {}
    SqlValue(double v) : m_value(v) {}
    SqlValue(const QString &v) : m_value(v) {}
    SqlValue(const char *v) : m_value(QString::fromUtf8(v)) {}
    SqlValue(const QDateTime &v);
    template <typename T>
    SqlValue(const std::optional<T> &v) : m_value(v ? SqlValue(*v).m_value : Variant())
    {
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    const Variant &variant() const { return m_value; }
    bool operator==(const SqlValue &) const = default;

private:
    Variant m_value;
};

// The four tables, as bits of a TableSet.
enum class TableId : std::uint8_t {
    Workspaces = 1,
    Groups = 2,
    Items = 4,
    OpenStates = 8,
};

class TableSet
{
public:
    constexpr TableSet() = default;
    constexpr TableSet(TableId id) : m_bits(std::uint8_t(id)) {}
    constexpr TableSet(std::initializer_list<TableId> ids)
    {
        for (auto id : ids)
            m_bits |= std::uint8_t(id);
    }
    static constexpr TableSet all()
    {
        return {TableId::Workspaces, TableId::Groups, TableId::Items, TableId::OpenStates};
    }

    constexpr bool contains(TableId id) const { return m_bits & std::uint8_t(id); }
    constexpr bool intersects(TableSet other) const { return m_bits & other.m_bits; }
    constexpr bool isEmpty() const { return m_bits == 0; }
    constexpr TableSet operator|(TableSet other) const { return fromBits(m_bits | other.m_bits); }
    constexpr TableSet &operator|=(TableSet other)
    {
        m_bits |= other.m_bits;
        return *this;
    }
    constexpr bool operator==(const TableSet &) const = default;

private:
    static constexpr TableSet fromBits(int bits)
    {
        TableSet s;
        s.m_bits = std::uint8_t(bits);
        return s;
    }
    std::uint8_t m_bits = 0;
};

// A condition (WHERE clause) with its bound values. An empty Filter matches every row.
class Filter
{
public:
    Filter() = default;
    Filter(std::string sql, std::vector<SqlValue> args)
        : m_sql(std::move(sql)), m_args(std::move(args))
    {
    }

    // column = value; a NULL value gives column IS NULL.
    static Filter eq(const char *column, const SqlValue &value);
    // column <> value; a NULL value gives column IS NOT NULL.
    static Filter ne(const char *column, const SqlValue &value);
    // column IN (values); an empty list matches nothing.
    static Filter in(const char *column, const std::vector<qint64> &values);
    // column LIKE pattern ESCAPE '\'.
    static Filter like(const char *column, const QString &pattern);

    Filter operator&&(const Filter &other) const;
    Filter operator||(const Filter &other) const;

    bool isEmpty() const { return m_sql.empty(); }
    const std::string &sql() const { return m_sql; }
    const std::vector<SqlValue> &args() const { return m_args; }

private:
    std::string m_sql;
    std::vector<SqlValue> m_args;
};

struct OrderBy {
    const char *column;
    bool descending = false;
};

struct QueryOptions {
    Filter where{};
    std::vector<OrderBy> orderBy{};
    std::optional<int> limit{};
};

// Quotes an identifier for SQL ("groups" is a keyword).
std::string quoteIdentifier(const char *name);

} // namespace tavlin
