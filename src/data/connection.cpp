/*
 * Executes all SQL through a cache of persistent prepared statements keyed by their text, binding
 * every value as a parameter and resetting each statement when its use ends. The builders put
 * together SELECT, MAX, INSERT, UPDATE and DELETE text from quoted identifiers and filter SQL,
 * then go through execute or forEachRow. Each write adds tables to m_changed, and deletes also add
 * the tables their foreign keys cascade into; AppDatabase drains the set with takeChanged. A
 * transaction saves m_changed when it begins so that a rollback restores it, and nested calls join
 * the open transaction.
 */
#include "data/connection.h"

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

namespace tavlin
{

namespace
{

// Cached statements beyond this many are dropped (the program's own SQL has far fewer shapes,
// but IN lists of varying length make new ones).
constexpr size_t kMaxCachedStatements = 200;

// The tables that the foreign keys change when rows of `table` are deleted.
TableSet cascadesOfDelete(TableId table)
{
    // Deleting a group, for example, marks Groups and Items, because its items go with it;
    // deleting a workspace marks all four tables.
    switch (table) {
    case TableId::Workspaces:
        return {TableId::Workspaces, TableId::Groups, TableId::Items, TableId::OpenStates};
    case TableId::Groups:
        return {TableId::Groups, TableId::Items};
    case TableId::Items:
        return {TableId::Items, TableId::OpenStates};
    case TableId::OpenStates:
        return TableId::OpenStates;
    }
    // Reached only for a value outside the enumerators; it marks just the table itself.
    return table;
}

} // namespace

Connection::Connection(SQLite::Database &db) : m_db(db), m_handle(db.getHandle()) {}

Connection::~Connection()
{
    for (auto &[sql, statement] : m_statements)
        sqlite3_finalize(statement);
}

// Runs even when binding or stepping throws, so a cached statement is always left reusable and
// holds no earlier values.
Connection::StatementReset::~StatementReset()
{
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
}

void Connection::fail(int code)
{
    // The low byte of a result code is its primary code; the extended code is read from the
    // handle.
    throw DatabaseException(sqlite3_errmsg(m_handle), code & 0xff,
                            sqlite3_extended_errcode(m_handle));
}

sqlite3_stmt *Connection::prepare(const std::string &sql)
{
    if (auto it = m_statements.find(sql); it != m_statements.end())
        return it->second;
    // The cache is not trimmed one statement at a time: the call that would add a 201st distinct
    // SQL text finalizes and drops all 200, then prepares the new one.
    if (m_statements.size() >= kMaxCachedStatements) {
        for (auto &[text, statement] : m_statements)
            sqlite3_finalize(statement);
        m_statements.clear();
    }
    sqlite3_stmt *statement = nullptr;
    const int rc = sqlite3_prepare_v3(m_handle, sql.c_str(), int(sql.size()),
                                      SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
    if (rc != SQLITE_OK)
        fail(rc);
    m_statements.emplace(sql, statement);
    return statement;
}

void Connection::bindAll(sqlite3_stmt *statement, const std::vector<SqlValue> &args)
{
    // SQLite numbers parameters from 1.
    int index = 1;
    for (const auto &arg : args) {
        int rc = SQLITE_OK;
        const auto &v = arg.variant();
        if (std::holds_alternative<std::monostate>(v)) {
            rc = sqlite3_bind_null(statement, index);
        } else if (const auto *i = std::get_if<qint64>(&v)) {
            rc = sqlite3_bind_int64(statement, index, *i);
        } else if (const auto *d = std::get_if<double>(&v)) {
            rc = sqlite3_bind_double(statement, index, *d);
        } else {
            const QByteArray utf8 = std::get<QString>(v).toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the text, because utf8 is destroyed at the end of
            // this branch.
            rc = sqlite3_bind_text(statement, index, utf8.constData(), int(utf8.size()),
                                   SQLITE_TRANSIENT);
        }
        if (rc != SQLITE_OK)
            fail(rc);
        ++index;
    }
}

bool Connection::step(sqlite3_stmt *statement)
{
    const int rc = sqlite3_step(statement);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // fail always throws, so control never falls off the end.
    fail(rc);
}

int Connection::execute(const std::string &sql, const std::vector<SqlValue> &args, TableSet writes)
{
    sqlite3_stmt *statement = prepare(sql);
    StatementReset reset{statement};
    bindAll(statement, args);
    // Steps to completion, discarding any rows, so the whole statement takes effect.
    while (step(statement)) {
    }
    // The named tables are marked even when no row changed.
    markChanged(writes);
    return sqlite3_changes(m_handle);
}

std::string Connection::selectSql(const char *table, const char *columns,
                                  const QueryOptions &options)
{
    std::string sql = "SELECT ";
    sql += columns;
    sql += " FROM ";
    sql += quoteIdentifier(table);
    if (!options.where.isEmpty())
        sql += " WHERE " + options.where.sql();
    for (size_t i = 0; i < options.orderBy.size(); ++i) {
        sql += i == 0 ? " ORDER BY " : ", ";
        sql += quoteIdentifier(options.orderBy[i].column);
        sql += options.orderBy[i].descending ? " DESC" : " ASC";
    }
    // The limit is written into the SQL text, so each distinct limit becomes a separately cached
    // statement.
    if (options.limit)
        sql += " LIMIT " + std::to_string(*options.limit);
    return sql;
}

std::string Connection::columnSql(const char *table, const char *column, const Filter &where)
{
    std::string sql = "SELECT " + quoteIdentifier(column) + " FROM " + quoteIdentifier(table);
    if (!where.isEmpty())
        sql += " WHERE " + where.sql();
    return sql;
}

std::optional<qint64> Connection::maxOf(const char *table, const char *column, const Filter &where)
{
    std::string sql = "SELECT MAX(" + quoteIdentifier(column) + ") FROM " + quoteIdentifier(table);
    if (!where.isEmpty())
        sql += " WHERE " + where.sql();
    std::optional<qint64> result;
    // MAX yields one row even when nothing matches, its value then being NULL.
    forEachRow(sql, where.args(), [&result](SqlRow &row) { result = row.optionalInteger(0); });
    return result;
}

qint64 Connection::insertRow(TableId id, const char *table, const ColumnValues &values)
{
    std::string sql = "INSERT INTO " + quoteIdentifier(table);
    std::vector<SqlValue> args;
    if (values.empty()) {
        // With no present slots every column takes its default.
        sql += " DEFAULT VALUES";
    } else {
        std::string names;
        std::string marks;
        for (const auto &[column, value] : values) {
            if (!names.empty()) {
                names += ", ";
                marks += ", ";
            }
            names += quoteIdentifier(column);
            marks += "?";
            args.push_back(value);
        }
        sql += " (" + names + ") VALUES (" + marks + ")";
    }
    execute(sql, args, id);
    // Read right after the insert on the same handle, which only the worker uses.
    return sqlite3_last_insert_rowid(m_handle);
}

int Connection::updateRows(TableId id, const char *table, const ColumnValues &values,
                           const Filter &where)
{
    // Nothing to set: no SQL runs and nothing is marked.
    if (values.empty())
        return 0;
    std::string sql = "UPDATE " + quoteIdentifier(table) + " SET ";
    std::vector<SqlValue> args;
    bool first = true;
    for (const auto &[column, value] : values) {
        if (!first)
            sql += ", ";
        first = false;
        sql += quoteIdentifier(column) + " = ?";
        args.push_back(value);
    }
    if (!where.isEmpty()) {
        sql += " WHERE " + where.sql();
        // Arguments follow placeholder order, SET values first: two set columns and a one-argument
        // filter give [v1, v2, w1].
        args.insert(args.end(), where.args().begin(), where.args().end());
    }
    const int changed = execute(sql, args);
    // Unlike execute's writes, a table is marked only when at least one row actually changed.
    if (changed > 0)
        markChanged(id);
    return changed;
}

int Connection::deleteRows(TableId id, const char *table, const Filter &where)
{
    std::string sql = "DELETE FROM " + quoteIdentifier(table);
    if (!where.isEmpty())
        sql += " WHERE " + where.sql();
    const int changed = execute(sql, where.args());
    if (changed > 0)
        markChanged(cascadesOfDelete(id));
    return changed;
}

void Connection::begin()
{
    // IMMEDIATE takes the write lock at the start, so the transaction cannot fail later for want
    // of it.
    execute("BEGIN IMMEDIATE");
    m_inTransaction = true;
    // Saved so that a rollback forgets the marks made inside the transaction but keeps the earlier
    // ones.
    m_changedBeforeTransaction = m_changed;
}

void Connection::commit()
{
    execute("COMMIT");
    // If COMMIT throws, m_inTransaction stays set and the catch in transaction() calls rollback.
    m_inTransaction = false;
}

void Connection::rollback()
{
    m_inTransaction = false;
    m_changed = m_changedBeforeTransaction;
    // ROLLBACK is issued only while SQLite still reports an open transaction; its result is
    // ignored so the original exception goes on.
    if (!sqlite3_get_autocommit(m_handle))
        sqlite3_exec(m_handle, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Connection::markChanged(TableSet tables)
{
    m_changed |= tables;
}

TableSet Connection::takeChanged()
{
    return std::exchange(m_changed, TableSet());
}

} // namespace tavlin
