/*
 * Defines the write jobs that every repository shares: renumbering rows, renaming one row and
 * deleting rows by a key column. Each job does its database work in one m_db job and awaits it. It
 * then builds a small JSON payload for report, which reaches only rows that have a sync
 * identifier.
 */
#pragma once

// Definitions of ReportingRepository's job templates; included by the repositories' sources.

#include "data/app_database.h"
#include "data/repositories/hook_support.h"
#include "data/repositories/reporting_repository.h"

namespace tavlin
{

template <typename Table>
QCoro::Task<void> ReportingRepository::renumber(Table table, const char *keyColumn,
                                                std::vector<qint64> keys, Renumbering how)
{
    // The lambda captures keys by value and stamps every row with one shared time. For example,
    // keys {7, 3} on the id column give row 7 the sort order 1000 and row 3 the sort order 2000.
    auto write = [=](Connection &c) {
        const QDateTime time = detail::now();
        for (size_t i = 0; i < keys.size(); ++i)
            c.update(table, {.sortOrder = qint64(i + 1) * 1000, .updatedAt = time},
                     Filter::eq(keyColumn, keys[i]));
    };
    if (how == Renumbering::OneTransaction) {
        auto job = m_db.transaction(write);
        co_await std::move(job);
    } else {
        auto job = m_db.run(write);
        co_await std::move(job);
    }
    // Without a hook nothing would be reported, so the job skips the read-back.
    if (!hasChangeHook())
        co_return;
    // Reads the rows back after the write to learn their sync identifiers. A key with no row
    // leaves an empty slot, which the loop below skips, so each index still matches the index of
    // its key.
    auto readJob = m_db.run([=](Connection &c) {
        std::vector<std::optional<typename Table::Record>> found;
        for (qint64 key : keys)
            found.push_back(c.selectOne(table, Filter::eq(keyColumn, key)));
        return found;
    });
    const auto rows = co_await std::move(readJob);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i])
            continue;
        Json data = Json::object();
        data["sort_order"] = qint64(i + 1) * 1000;
        report(rows[i]->syncId, "update", std::move(data));
    }
}

template <typename Table>
QCoro::Task<void> ReportingRepository::renameRow(Table table, qint64 id, QString name)
{
    Table::validate({.name = name});
    // Reads the row before the update so the report can name its sync identifier. An unknown id
    // updates nothing and returns none.
    auto job = m_db.run([=](Connection &c) {
        auto row = c.selectOne(table, Filter::eq("id", id));
        c.update(table, {.name = name, .updatedAt = detail::now()}, Filter::eq("id", id));
        return row;
    });
    const auto before = co_await std::move(job);
    if (!before)
        co_return;
    Json data = Json::object();
    data["name"] = detail::jsonText(name);
    report(before->syncId, "update", std::move(data));
}

template <typename Table>
QCoro::Task<int> ReportingRepository::removeRow(Table table, const char *keyColumn, qint64 key)
{
    // Only the first matching row is read. When several rows share the key, one deletion is
    // reported while the count covers all of them.
    auto job = m_db.run([=](Connection &c) {
        auto row = c.selectOne(table, Filter::eq(keyColumn, key));
        const int count = c.remove(table, Filter::eq(keyColumn, key));
        return std::make_pair(row, count);
    });
    const auto [before, deleted] = co_await std::move(job);
    if (before)
        report(before->syncId, "delete", Json::object());
    co_return deleted;
}

} // namespace tavlin
