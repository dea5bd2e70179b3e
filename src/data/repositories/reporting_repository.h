#pragma once

#include "data/change_hook.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>
#include <vector>

namespace tavlin
{

class AppDatabase;

// What every repository shares: the change hook, the report of a write to it, and the jobs
// whose writes and reports look the same for every table (renaming, renumbering, deleting one
// row). The job templates are defined in reporting_repository_jobs.h, for the repositories'
// own sources.
class ReportingRepository
{
public:
    void setChangeHook(ChangeHook hook) { m_hook = std::move(hook); }
    void clearChangeHook() { m_hook = nullptr; }
    bool hasChangeHook() const { return static_cast<bool>(m_hook); }

protected:
    // `entity` is the record kind the reports name ("workspace", "group", ...).
    ReportingRepository(AppDatabase &db, const char *entity) : m_db(db), m_entity(entity) {}
    ~ReportingRepository() = default;
    ReportingRepository(const ReportingRepository &) = delete;
    ReportingRepository &operator=(const ReportingRepository &) = delete;

    // Calls the hook, when installed, for a row that has a sync identifier. A failure inside
    // the hook is logged; it never undoes or fails the write that was reported.
    void report(const std::optional<QString> &syncId, const char *action, Json data) const;

    enum class Renumbering {
        OneTransaction, // all positions or none
        EachWriteAlone, // a failure leaves the earlier positions in place
    };
    // Gives the rows whose `keyColumn` holds keys[i] the sort order (i + 1) * 1000, then reports
    // each row still there as an update of its sort order.
    template <typename Table>
    QCoro::Task<void> renumber(Table table, const char *keyColumn, std::vector<qint64> keys,
                               Renumbering how);
    // Sets the name of the row with the id and reports it when the row existed.
    template <typename Table> QCoro::Task<void> renameRow(Table table, qint64 id, QString name);
    // Deletes the rows whose `keyColumn` holds the key, reports the deletion of the row found
    // there first, and gives the number of rows deleted.
    template <typename Table>
    QCoro::Task<int> removeRow(Table table, const char *keyColumn, qint64 key);

    AppDatabase &m_db;

private:
    const char *m_entity;
    ChangeHook m_hook;
};

} // namespace tavlin
