#pragma once

#include "data/database_errors.h"
#include "data/records.h"
#include "data/sql.h"

#include "data/sql_row.h"

#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace SQLite
{
class Database;
}

namespace tavlin
{

// The open database as seen from the database worker thread: typed statements over the four
// tables. Every value is bound as a parameter; prepared statements are cached by their SQL text.
// It remembers which tables the statements changed (with the tables that foreign keys change
// along) so that AppDatabase can announce them after the job or transaction commits.
//
// Only code that runs on the worker (jobs of AppDatabase::run and AppDatabase::transaction) may
// use a Connection.
class Connection
{
public:
    explicit Connection(SQLite::Database &db);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    template <typename Table>
    std::vector<typename Table::Record> select(const Table &, const QueryOptions &options = {})
    {
        std::vector<typename Table::Record> rows;
        forEachRow(selectSql(Table::kName, Table::selectColumns(), options), options.where.args(),
                   [&rows](SqlRow &row) { rows.push_back(Table::read(row)); });
        return rows;
    }

    // The first row matching the filter (one row, no ordering), or none.
    template <typename Table>
    std::optional<typename Table::Record> selectOne(const Table &table, const Filter &where)
    {
        auto rows = select(table, QueryOptions{where, {}, 1});
        if (rows.empty())
            return std::nullopt;
        return std::move(rows.front());
    }

    // Values of one integer column (ids, usually) of the matching rows, in no defined order.
    template <typename Table>
    std::vector<qint64> selectInts(const Table &, const char *column, const Filter &where = {})
    {
        std::vector<qint64> values;
        forEachRow(columnSql(Table::kName, column, where), where.args(),
                   [&values](SqlRow &row) { values.push_back(row.integer(0)); });
        return values;
    }

    // MAX(column) over the matching rows; none when no row matches.
    template <typename Table>
    std::optional<qint64> max(const Table &, const char *column, const Filter &where = {})
    {
        return maxOf(Table::kName, column, where);
    }

    // Inserts the present slots; the others take their column defaults. Gives the new row's id.
    template <typename Table> qint64 insert(const Table &, const typename Table::Companion &row)
    {
        Table::validate(row);
        return insertRow(Table::kId, Table::kName, Table::values(row));
    }

    // Writes the present slots into every matching row; gives the number of rows changed.
    template <typename Table>
    int update(const Table &, const typename Table::Companion &row, const Filter &where)
    {
        Table::validate(row);
        return updateRows(Table::kId, Table::kName, Table::values(row), where);
    }

    // Deletes the matching rows; gives the number deleted (cascaded rows not counted).
    template <typename Table> int remove(const Table &, const Filter &where)
    {
        return deleteRows(Table::kId, Table::kName, where);
    }

    // Runs fn as one SQLite transaction: committed when fn returns, rolled back when it throws
    // (the exception goes on). Inside an open transaction fn simply runs as part of it.
    template <typename F> auto transaction(F &&fn) -> std::invoke_result_t<F &, Connection &>
    {
        using R = std::invoke_result_t<F &, Connection &>;
        if (m_inTransaction)
            return fn(*this);
        begin();
        try {
            if constexpr (std::is_void_v<R>) {
                fn(*this);
                commit();
            } else {
                R result = fn(*this);
                commit();
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    // A statement of the program's own SQL with bound values; `writes` names the tables it
    // changes (announced like any other write). Gives the number of rows changed.
    int execute(const std::string &sql, const std::vector<SqlValue> &args = {},
                TableSet writes = {});

    // Runs a query of the program's own SQL and calls onRow for each result row.
    template <typename OnRow>
    void forEachRow(const std::string &sql, const std::vector<SqlValue> &args, OnRow &&onRow)
    {
        sqlite3_stmt *statement = prepare(sql);
        StatementReset reset{statement};
        bindAll(statement, args);
        SqlRow row(statement);
        while (step(statement))
            onRow(row);
    }

    // Announce these tables as changed after the current job or transaction.
    void markChanged(TableSet tables);
    // The tables changed so far (committed ones only once a transaction has ended); clears them.
    TableSet takeChanged();
    bool inTransaction() const { return m_inTransaction; }

    SQLite::Database &database() { return m_db; }

private:
    struct StatementReset {
        sqlite3_stmt *statement;
        ~StatementReset();
    };

    sqlite3_stmt *prepare(const std::string &sql);
    void bindAll(sqlite3_stmt *statement, const std::vector<SqlValue> &args);
    // Steps once: true when a row is ready, false when done; throws DatabaseException.
    bool step(sqlite3_stmt *statement);
    [[noreturn]] void fail(int code);
    static std::string selectSql(const char *table, const char *columns,
                                 const QueryOptions &options);
    static std::string columnSql(const char *table, const char *column, const Filter &where);
    std::optional<qint64> maxOf(const char *table, const char *column, const Filter &where);
    qint64 insertRow(TableId id, const char *table, const ColumnValues &values);
    int updateRows(TableId id, const char *table, const ColumnValues &values, const Filter &where);
    int deleteRows(TableId id, const char *table, const Filter &where);
    void begin();
    void commit();
    void rollback();

    SQLite::Database &m_db;
    sqlite3 *m_handle;
    std::unordered_map<std::string, sqlite3_stmt *> m_statements;
    TableSet m_changed;
    TableSet m_changedBeforeTransaction;
    bool m_inTransaction = false;
};

} // namespace tavlin
