#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

struct sqlite3_stmt;

namespace tavlin
{

// The current result row of a statement, read by column index.
class SqlRow
{
public:
    explicit SqlRow(sqlite3_stmt *statement) : m_statement(statement) {}

    bool isNull(int column) const;
    qint64 integer(int column) const;
    std::optional<qint64> optionalInteger(int column) const;
    QString text(int column) const;
    std::optional<QString> optionalText(int column) const;
    // Whole seconds since the epoch, as a local date-time.
    QDateTime dateTime(int column) const;

    sqlite3_stmt *handle() const { return m_statement; }

private:
    sqlite3_stmt *m_statement;
};

} // namespace tavlin
