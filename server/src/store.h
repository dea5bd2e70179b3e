#pragma once

#include "record_kind.h"

#include <QString>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavlin::server
{

struct Account {
    qint64 id = 0;
    std::string email; // as registered (trimmed)
    std::string fullName;
    std::string passwordHash; // argon2id, in libsodium's string form
    bool superadmin = false;
    qint64 createdAt = 0; // seconds since the epoch
};

struct StoredRecord {
    RecordKind kind = RecordKind::workspace;
    std::string syncId;
    Json fields = Json::object();
    std::string updatedAt; // wall-clock text of the server's zone when this version was stored
    bool deleted = false;
    qint64 seq = 0; // the account's change number of this version
};

struct LiveCounts {
    qint64 workspaces = 0;
    qint64 groups = 0;
    qint64 items = 0;
    qint64 openStates = 0;
};

// The server's SQLite file: accounts, sessions (token hashes only) and every account's records.
// Used from one thread. Every statement binds its values; none is built from input.
class Store
{
public:
    explicit Store(const QString &filePath);
    ~Store();

    static QString fileIn(const QString &dataDir);

    SQLite::Database &database() { return m_db; }

    std::optional<Account> accountByEmailKey(const std::string &emailKey);
    std::optional<Account> accountById(qint64 id);
    // None when an account with that e-mail key exists already.
    std::optional<qint64> insertAccount(const std::string &email, const std::string &emailKey,
                                        const std::string &passwordHash,
                                        const std::string &fullName, qint64 createdAt);
    bool setSuperadmin(const std::string &emailKey, bool superadmin);

    void insertSession(const std::string &tokenHash, qint64 accountId, qint64 createdAt,
                       qint64 expiresAt);
    // The account of a session that has not expired at `now`.
    std::optional<qint64> sessionAccount(const std::string &tokenHash, qint64 now);
    void deleteExpiredSessions(qint64 now);

    std::vector<StoredRecord> records(qint64 accountId);
    std::vector<StoredRecord> recordsChangedAfter(qint64 accountId, qint64 seq);
    std::optional<StoredRecord> record(qint64 accountId, RecordKind kind,
                                       const std::string &syncId);
    void putRecord(qint64 accountId, const StoredRecord &record);
    // Live records of `kind` whose field `refKey` names `syncId`.
    std::vector<StoredRecord> liveRecordsReferencing(qint64 accountId, RecordKind kind,
                                                     const std::string &refKey,
                                                     const std::string &syncId);
    LiveCounts liveCounts(qint64 accountId);

    // The account's change counter: every stored version takes the next number.
    qint64 lastSeq(qint64 accountId);
    void setLastSeq(qint64 accountId, qint64 seq);

private:
    void createSchema();
    StoredRecord readRecord(SQLite::Statement &statement);

    SQLite::Database m_db;
    std::unique_ptr<SQLite::Statement> m_selectRecord;
    std::unique_ptr<SQLite::Statement> m_putRecord;
    std::unique_ptr<SQLite::Statement> m_lastSeq;
    std::unique_ptr<SQLite::Statement> m_setLastSeq;
    std::unique_ptr<SQLite::Statement> m_sessionAccount;
};

} // namespace tavlin::server
