#pragma once

// Shared by the database and repository tests: a fresh database file per test function, a
// recorder for change-hook calls, and small helpers over the real SQLite file.

#include "data/app_database.h"
#include "data/change_hook.h"
#include "data/date_time.h"
#include "harness/test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QtTest/QTest>

#include <SQLiteCpp/Database.h>

#include <memory>
#include <string>
#include <vector>

namespace tavlin::test
{

inline void removeDatabaseFiles()
{
    const QString path = AppDatabase::filePath();
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + QLatin1String(suffix));
}

// A raw connection to the database file (for building old versions and for looking inside).
inline std::unique_ptr<SQLite::Database> openRawFile()
{
    QDir().mkpath(AppDatabase::folderPath());
    return std::make_unique<SQLite::Database>(AppDatabase::filePath().toStdString(),
                                              SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
}

struct HookCall {
    QString entity;
    QString syncId;
    QString action;
    Json data;

    // "entity action {data}" for compact comparisons.
    QString text() const
    {
        return entity + QLatin1Char(' ') + action + QLatin1Char(' ') +
               QString::fromStdString(data.dump());
    }
};

class HookRecorder
{
public:
    ChangeHook hook()
    {
        return [this](const QString &entity, const QString &syncId, const QString &action,
                      const Json &data) {
            QVERIFY(QThread::currentThread() == qApp->thread());
            calls.push_back({entity, syncId, action, data});
        };
    }
    QStringList texts() const
    {
        QStringList out;
        for (const auto &call : calls)
            out << call.text();
        return out;
    }
    std::vector<HookCall> calls;
};

inline bool isUuidV4(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
    return pattern.match(text).hasMatch();
}

// Runs a job on the database worker and waits for it.
template <typename F> auto onWorker(AppDatabase &db, F job)
{
    return awaitTask(db.run(std::move(job)));
}

// Creates a SQL trigger that makes a statement fail, to test rollbacks with real SQLite.
inline void installFailingTrigger(AppDatabase &db, const std::string &name, const std::string &when)
{
    awaitTask(db.customStatement("CREATE TRIGGER " + name + " " + when +
                                 " BEGIN SELECT RAISE(ABORT, 'step failed'); END"));
}

} // namespace tavlin::test
