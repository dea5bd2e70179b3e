#pragma once

#include "data/connection.h"
#include "data/records.h"
#include "data/sql.h"
#include "support/stream.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace tavlin
{

class AppDatabase;

namespace detail
{

// Awaits one job on the database worker and resumes the awaiting coroutine on the thread of the
// AppDatabase (the UI thread), after the job's changes have been announced.
template <typename R> class DatabaseJob
{
public:
    DatabaseJob(AppDatabase *db, std::function<R(Connection &)> job)
        : m_db(db), m_job(std::move(job))
    {
    }
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle);
    R await_resume()
    {
        if (m_error)
            std::rethrow_exception(m_error);
        if constexpr (!std::is_void_v<R>)
            return std::move(*m_value);
    }

private:
    using Slot = std::conditional_t<std::is_void_v<R>, bool, R>;
    AppDatabase *m_db;
    std::function<R(Connection &)> m_job;
    std::optional<Slot> m_value;
    std::exception_ptr m_error;
};

// One listener of a watched query: the query to run on the worker and the delivery on the UI
// thread. At most one run is under way per watcher; announcements during a run only mark it
// dirty, which starts one more run after it.
struct Watcher {
    TableSet reads;
    std::function<void(Connection &)> run;
    std::function<void()> deliver;
    bool running = false;
    bool dirty = false;
    bool cancelled = false;
};

} // namespace detail

// The database: four tables in one SQLite file, $HOME/.config/tavlin-workspaces/tavlin.db.
//
// Constructing it opens nothing. The first statement opens the file on the database's own worker
// thread (which then runs every statement), brings the schema to version 6 and turns foreign keys
// on. Callers on the UI thread await results without blocking. Every committed write announces
// the tables it changed, plus those its foreign keys changed; watched queries re-run on the
// worker when a table they read is announced and deliver on the UI thread.
//
// Note for callers (g++ 12): a temporary with a destructor inside a co_await expression, such as
// a lambda given straight to run(), can be destroyed twice. Build the task first:
//     auto job = db.run([=](Connection &c) { ... });
//     auto result = co_await std::move(job);
class AppDatabase : public QObject
{
    Q_OBJECT
public:
    static constexpr int kSchemaVersion = 6;

    explicit AppDatabase(QObject *parent = nullptr);
    ~AppDatabase() override;

    int schemaVersion() const { return kSchemaVersion; }

    // $HOME/.config/tavlin-workspaces ("." for HOME when it is unset) and the file in it.
    static QString folderPath();
    static QString filePath();

    const WorkspacesTable workspaces{};
    const GroupsTable groups{};
    const ItemsTable items{};
    const OpenStatesTable openStates{};

    // Runs job(Connection &) on the worker. Its statements each commit on their own; the changed
    // tables are announced once, when the job has ended (also when it throws).
    template <typename F> auto run(F job) -> QCoro::Task<std::invoke_result_t<F &, Connection &>>
    {
        using R = std::invoke_result_t<F &, Connection &>;
        detail::DatabaseJob<R> awaiter(this, std::function<R(Connection &)>(std::move(job)));
        if constexpr (std::is_void_v<R>)
            co_await awaiter;
        else
            co_return co_await awaiter;
    }

    // Runs body(Connection &) as one SQLite transaction on the worker: committed when it returns,
    // rolled back when it throws, the error then reaching the caller. Other statements wait until
    // it ends. Its changes are announced once, after the commit.
    template <typename F>
    auto transaction(F body) -> QCoro::Task<std::invoke_result_t<F &, Connection &>>
    {
        return run([body = std::move(body)](Connection &c) mutable { return c.transaction(body); });
    }

    template <typename Table>
    QCoro::Task<std::vector<typename Table::Record>> select(const Table &table,
                                                            QueryOptions options = {})
    {
        return run([table, options = std::move(options)](Connection &c) {
            return c.select(table, options);
        });
    }

    template <typename Table>
    QCoro::Task<std::optional<typename Table::Record>> selectOne(const Table &table, Filter where)
    {
        return run(
            [table, where = std::move(where)](Connection &c) { return c.selectOne(table, where); });
    }

    template <typename Table>
    QCoro::Task<std::optional<qint64>> max(const Table &table, const char *column,
                                           Filter where = {})
    {
        return run([table, column, where = std::move(where)](Connection &c) {
            return c.max(table, column, where);
        });
    }

    // Throws InvalidDataException (before any SQL) for an invalid name.
    template <typename Table>
    QCoro::Task<qint64> insert(const Table &table, typename Table::Companion row)
    {
        Table::validate(row);
        return run([table, row = std::move(row)](Connection &c) { return c.insert(table, row); });
    }

    template <typename Table>
    QCoro::Task<int> update(const Table &table, typename Table::Companion row, Filter where)
    {
        Table::validate(row);
        return run([table, row = std::move(row), where = std::move(where)](Connection &c) {
            return c.update(table, row, where);
        });
    }

    template <typename Table> QCoro::Task<int> remove(const Table &table, Filter where)
    {
        return run(
            [table, where = std::move(where)](Connection &c) { return c.remove(table, where); });
    }

    // A statement of the program's own SQL; `writes` names the tables it changes.
    QCoro::Task<void> customStatement(std::string sql, std::vector<SqlValue> args = {},
                                      TableSet writes = {});

    // A watched query: each listener gets the result of query(Connection &) at once and again
    // after every committed write to a table in `reads`. Deliveries come on the UI thread; a
    // burst of writes during a run leads to one more run, not one per write.
    template <typename T> Stream<T> watch(TableSet reads, std::function<T(Connection &)> query)
    {
        QPointer<AppDatabase> self(this);
        return Stream<T>([self, reads, query](typename Stream<T>::Listener listener) {
            if (!self)
                return Subscription{};
            auto result = std::make_shared<std::optional<T>>();
            auto watcher = std::make_shared<detail::Watcher>();
            watcher->reads = reads;
            watcher->run = [query, result](Connection &c) { result->emplace(query(c)); };
            watcher->deliver = [result, listener = std::move(listener)] {
                if (!*result)
                    return;
                T value = std::move(**result);
                result->reset();
                listener(value);
            };
            return self->addWatcher(std::move(watcher));
        });
    }

    template <typename Table>
    Stream<std::vector<typename Table::Record>> watch(const Table &table, QueryOptions options = {})
    {
        return watch<std::vector<typename Table::Record>>(
            Table::kId, [table, options](Connection &c) { return c.select(table, options); });
    }

    template <typename Table>
    Stream<std::optional<typename Table::Record>> watchSingle(const Table &table, Filter where)
    {
        return watch<std::optional<typename Table::Record>>(
            Table::kId, [table, where](Connection &c) { return c.selectOne(table, where); });
    }

    // Announcements of committed changes, on the UI thread, one per job or transaction.
    Stream<TableSet> tableUpdates() const { return m_updates.stream(); }
    // Announces tables as changed (re-runs the watchers that read them).
    void notifyUpdates(TableSet tables);

    // Worker side, used by the job awaiter. Opens the database on first use; throws when the
    // opening fails.
    Connection &connectionOnWorker();
    TableSet takeChangesOnWorker();
    // Turns SQLite's exceptions into DatabaseException; others pass unchanged.
    static std::exception_ptr translateError(std::exception_ptr error);
    // Runs work on the worker, then done on the UI thread.
    void dispatch(std::function<void()> work, std::function<void()> done);

private:
    Subscription addWatcher(std::shared_ptr<detail::Watcher> watcher);
    void refresh(const std::shared_ptr<detail::Watcher> &watcher);
    void open();

    QThreadPool m_pool;
    std::unique_ptr<struct DatabaseState> m_state; // touched on the worker only
    std::vector<std::shared_ptr<detail::Watcher>> m_watchers;
    Broadcast<TableSet> m_updates;
};

namespace detail
{

template <typename R> void DatabaseJob<R>::await_suspend(std::coroutine_handle<> handle)
{
    AppDatabase *db = m_db;
    db->dispatch(
        [this, db] {
            try {
                Connection &c = db->connectionOnWorker();
                if constexpr (std::is_void_v<R>) {
                    m_job(c);
                    m_value.emplace(true);
                } else {
                    m_value.emplace(m_job(c));
                }
            } catch (...) {
                m_error = AppDatabase::translateError(std::current_exception());
            }
        },
        [handle] { handle.resume(); });
}

} // namespace detail

} // namespace tavlin
