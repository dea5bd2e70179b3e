/*
 * Runs every database statement on a one-thread pool that opens the SQLite file on first use, and
 * hands results back to the UI thread through queued calls on this object. dispatch is the single
 * path for this: work runs on the worker, the tables the connection marked as changed are
 * collected there, and on the UI thread those tables are announced before the completion callback
 * runs. An announcement publishes to tableUpdates listeners and re-runs each watcher whose read
 * set intersects it. A refresh that arrives while a watcher is running only sets dirty, which
 * starts one more run after the current one is delivered.
 */
#include "data/app_database.h"

#include "data/tables/schema.h"

#include <QDir>
#include <QLoggingCategory>
#include <QMetaObject>

#include <SQLiteCpp/Database.h>
#include <sqlite3.h>

Q_LOGGING_CATEGORY(lcDatabase, "tavlin.database")

namespace tavlin
{

// Members are destroyed in reverse order, so the connection, which refers to the database, goes
// first.
struct DatabaseState {
    std::unique_ptr<SQLite::Database> database;
    std::unique_ptr<Connection> connection;
};

AppDatabase::AppDatabase(QObject *parent) : QObject(parent), m_state(new DatabaseState)
{
    // One thread that never expires, so every statement runs in order on the same SQLite
    // connection.
    m_pool.setMaxThreadCount(1);
    m_pool.setExpiryTimeout(-1);
}

AppDatabase::~AppDatabase()
{
    // Queued work finishes before the watchers are cancelled and the connection is closed.
    m_pool.waitForDone();
    for (auto &watcher : m_watchers)
        watcher->cancelled = true;
    m_state.reset();
}

QString AppDatabase::folderPath()
{
    const QString home =
        qEnvironmentVariableIsSet("HOME") ? qEnvironmentVariable("HOME") : QStringLiteral(".");
    return QDir(home).filePath(QStringLiteral(".config/tavlin-workspaces"));
}

QString AppDatabase::filePath()
{
    return QDir(folderPath()).filePath(QStringLiteral("tavlin.db"));
}

void AppDatabase::open()
{
    const QString folder = folderPath();
    if (!QDir().mkpath(folder))
        throw DatabaseException("cannot create the folder " + folder.toStdString(), SQLITE_CANTOPEN,
                                SQLITE_CANTOPEN);

    // SQLite's own temporary files go next to the database.
    const QByteArray nativeFolder = QDir::toNativeSeparators(folder).toUtf8();
    // The new path is allocated with SQLite's allocator, and the previous one is freed only after
    // the swap.
    char *previous = sqlite3_temp_directory;
    sqlite3_temp_directory = sqlite3_mprintf("%s", nativeFolder.constData());
    sqlite3_free(previous);

    auto database = std::make_unique<SQLite::Database>(
        filePath().toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    auto connection = std::make_unique<Connection>(*database);
    // Many small commits: write-ahead log without a flush per commit.
    connection->execute("PRAGMA journal_mode = WAL");
    connection->execute("PRAGMA synchronous = NORMAL");
    // Foreign keys are enabled only after migration, and takeChanged discards the changes marked
    // during setup so that opening announces nothing.
    migrateSchema(*connection);
    connection->execute("PRAGMA foreign_keys = ON");
    connection->takeChanged();

    m_state->database = std::move(database);
    m_state->connection = std::move(connection);
}

Connection &AppDatabase::connectionOnWorker()
{
    if (!m_state->connection) {
        try {
            open();
        } catch (...) {
            // The next statement tries again.
            m_state->connection.reset();
            m_state->database.reset();
            throw;
        }
    }
    return *m_state->connection;
}

TableSet AppDatabase::takeChangesOnWorker()
{
    return m_state->connection ? m_state->connection->takeChanged() : TableSet();
}

std::exception_ptr AppDatabase::translateError(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const SQLite::Exception &e) {
        // SQLite errors keep both their primary and extended codes.
        return std::make_exception_ptr(
            DatabaseException(e.what(), e.getErrorCode(), e.getExtendedErrorCode()));
    } catch (...) {
        return error;
    }
}

void AppDatabase::dispatch(std::function<void()> work, std::function<void()> done)
{
    m_pool.start([this, work = std::move(work), done = std::move(done)]() mutable {
        work();
        // Taken on the worker right after the work, because m_state is touched only there.
        const TableSet changed = takeChangesOnWorker();
        QMetaObject::invokeMethod(
            this,
            [this, changed, done = std::move(done)] {
                // Announcing before done lets watchers start refreshing before the awaiting
                // coroutine resumes.
                if (!changed.isEmpty())
                    notifyUpdates(changed);
                done();
            },
            Qt::QueuedConnection);
    });
}

QCoro::Task<void> AppDatabase::customStatement(std::string sql, std::vector<SqlValue> args,
                                               TableSet writes)
{
    auto job = run([sql = std::move(sql), args = std::move(args), writes](Connection &c) {
        c.execute(sql, args, writes);
    });
    co_await std::move(job);
}

void AppDatabase::notifyUpdates(TableSet tables)
{
    m_updates.publish(tables);
    const auto watchers = m_watchers;
    for (const auto &watcher : watchers) {
        if (watcher->reads.intersects(tables))
            refresh(watcher);
    }
}

Subscription AppDatabase::addWatcher(std::shared_ptr<detail::Watcher> watcher)
{
    m_watchers.push_back(watcher);
    // The first run gives the new listener its initial value.
    refresh(watcher);
    QPointer<AppDatabase> self(this);
    // The QPointer lets the subscription be cancelled after the database is gone; the cancelled
    // flag alone then stops any pending delivery.
    return Subscription([self, watcher] {
        watcher->cancelled = true;
        if (self)
            std::erase(self->m_watchers, watcher);
    });
}

void AppDatabase::refresh(const std::shared_ptr<detail::Watcher> &watcher)
{
    if (watcher->cancelled)
        return;
    // Refreshes requested during a run are merged: three announcements during one run set dirty
    // once and lead to a single follow-up run.
    if (watcher->running) {
        watcher->dirty = true;
        return;
    }
    watcher->running = true;
    watcher->dirty = false;
    dispatch(
        [this, watcher] {
            try {
                watcher->run(connectionOnWorker());
            } catch (const std::exception &e) {
                // After a failed query, deliver finds no result, so the listener gets nothing from
                // this run.
                qCWarning(lcDatabase).noquote() << "[Database] watched query failed:" << e.what();
            }
        },
        [this, watcher] {
            watcher->running = false;
            if (watcher->cancelled)
                return;
            watcher->deliver();
            // The follow-up starts only after delivery, so at most one run per watcher is in
            // flight.
            if (watcher->dirty)
                refresh(watcher);
        });
}

} // namespace tavlin
