/*
 * Keeps the sync server's state in one SQLite file: accounts, login sessions looked up by token
 * hash, and each account's records keyed by account, kind and sync id. Opening the file sets WAL
 * journaling and foreign keys, creates or checks the schema, then prepares five statements that
 * are kept and reused; the rest are prepared per call. Each stored record version carries a change
 * number taken from the account's last_seq counter, which callers read with lastSeq, assign while
 * writing with putRecord and save with setLastSeq, so queries ordered by seq return versions in
 * the order they were stored.
 */
#include "store.h"

#include <QDir>

#include <SQLiteCpp/Transaction.h>

namespace tavlin::server
{

namespace
{

// Stored in the file's user_version: a file stamped higher is refused, and a lower one gets the
// tables created and is stamped with this value.
constexpr int kSchemaVersion = 1;

// Runs a cached statement from a clean state.
void rewind(SQLite::Statement &statement)
{
    // Reset alone keeps the old bindings; clearing them too means no value from an earlier call is
    // ever reused by accident.
    statement.reset();
    statement.clearBindings();
}

// Turns the kind column back into a RecordKind; text that maps to no kind throws instead of
// guessing one.
RecordKind kindFromColumn(const std::string &text)
{
    auto kind = kindFromEntity(text);
    if (!kind)
        throw std::runtime_error("unknown record kind in store: " + text);
    return *kind;
}

// Reads one row selected with kAccountColumns; the column indexes follow that SELECT's order, so
// the two must change together.
Account readAccount(SQLite::Statement &q)
{
    Account a;
    a.id = q.getColumn(0).getInt64();
    a.email = q.getColumn(1).getString();
    a.fullName = q.getColumn(2).getString();
    a.passwordHash = q.getColumn(3).getString();
    a.superadmin = q.getColumn(4).getInt() != 0;
    a.createdAt = q.getColumn(5).getInt64();
    return a;
}

// Both column lists end in a space so that a WHERE clause can be appended directly.
constexpr const char *kAccountColumns =
    "SELECT id, email, full_name, password_hash, superadmin, created_at FROM accounts ";
constexpr const char *kRecordColumns =
    "SELECT kind, sync_id, fields, updated_at, is_deleted, seq FROM records ";

} // namespace

Store::Store(const QString &filePath)
    : m_db(filePath.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
{
    m_db.exec("PRAGMA journal_mode = WAL");
    m_db.exec("PRAGMA synchronous = NORMAL");
    // Foreign keys are off by default in SQLite; turning them on is what makes deleting an account
    // cascade to its sessions and records.
    m_db.exec("PRAGMA foreign_keys = ON");
    // Waits up to 5000 ms for a lock held by another connection instead of failing at once as
    // busy.
    m_db.setBusyTimeout(5000);
    // The tables must exist before the statements below are prepared, since SQLite resolves table
    // names when it prepares a statement.
    createSchema();

    m_selectRecord = std::make_unique<SQLite::Statement>(
        m_db, std::string(kRecordColumns) + "WHERE account_id = ? AND kind = ? AND sync_id = ?");
    // Upsert on the primary key: a new sync id inserts a row, and an existing one has its fields,
    // time, deletion flag and seq replaced by this version's.
    m_putRecord = std::make_unique<SQLite::Statement>(
        m_db, "INSERT INTO records (account_id, kind, sync_id, fields, updated_at, is_deleted, seq)"
              " VALUES (?, ?, ?, ?, ?, ?, ?)"
              " ON CONFLICT (account_id, kind, sync_id) DO UPDATE SET fields = excluded.fields,"
              " updated_at = excluded.updated_at, is_deleted = excluded.is_deleted,"
              " seq = excluded.seq");
    m_lastSeq =
        std::make_unique<SQLite::Statement>(m_db, "SELECT last_seq FROM accounts WHERE id = ?");
    m_setLastSeq =
        std::make_unique<SQLite::Statement>(m_db, "UPDATE accounts SET last_seq = ? WHERE id = ?");
    m_sessionAccount = std::make_unique<SQLite::Statement>(
        m_db, "SELECT account_id FROM sessions WHERE token_hash = ? AND expires_at > ?");
}

Store::~Store() = default;

QString Store::fileIn(const QString &dataDir)
{
    // The file name is fixed, so any server pointed at the same data directory opens the same
    // database.
    return QDir(dataDir).filePath("tavlin-sync.db");
}

void Store::createSchema()
{
    // Example: a fresh file reads 0, gets the tables and is stamped 1; a file stamped 2 throws
    // before anything is written.
    const int version = m_db.execAndGet("PRAGMA user_version").getInt();
    if (version > kSchemaVersion)
        throw std::runtime_error("the data file was written by a newer version of the server");
    // Table creation and the version stamp commit together, so a failure halfway leaves the file
    // as it was.
    SQLite::Transaction transaction(m_db);
    m_db.exec("CREATE TABLE IF NOT EXISTS accounts ("
              " id INTEGER PRIMARY KEY AUTOINCREMENT,"
              " email TEXT NOT NULL,"
              " email_key TEXT NOT NULL UNIQUE,"
              " password_hash TEXT NOT NULL,"
              " full_name TEXT NOT NULL,"
              " superadmin INTEGER NOT NULL DEFAULT 0,"
              " created_at INTEGER NOT NULL,"
              " last_seq INTEGER NOT NULL DEFAULT 0)");
    m_db.exec("CREATE TABLE IF NOT EXISTS sessions ("
              " token_hash TEXT PRIMARY KEY,"
              " account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,"
              " created_at INTEGER NOT NULL,"
              " expires_at INTEGER NOT NULL) WITHOUT ROWID");
    m_db.exec("CREATE TABLE IF NOT EXISTS records ("
              " account_id INTEGER NOT NULL REFERENCES accounts (id) ON DELETE CASCADE,"
              " kind TEXT NOT NULL,"
              " sync_id TEXT NOT NULL,"
              " fields TEXT NOT NULL,"
              " updated_at TEXT NOT NULL,"
              " is_deleted INTEGER NOT NULL DEFAULT 0,"
              " seq INTEGER NOT NULL,"
              " PRIMARY KEY (account_id, kind, sync_id)) WITHOUT ROWID");
    // Serves the per-account queries that filter or order by seq without scanning the account's
    // rows.
    m_db.exec("CREATE INDEX IF NOT EXISTS records_by_seq ON records (account_id, seq)");
    m_db.exec("PRAGMA user_version = " + std::to_string(kSchemaVersion));
    transaction.commit();
}

std::optional<Account> Store::accountByEmailKey(const std::string &emailKey)
{
    // Looked up by email_key, the unique column, not by the e-mail as typed.
    SQLite::Statement q(m_db, std::string(kAccountColumns) + "WHERE email_key = ?");
    q.bind(1, emailKey);
    if (!q.executeStep())
        return std::nullopt;
    return readAccount(q);
}

std::optional<Account> Store::accountById(qint64 id)
{
    SQLite::Statement q(m_db, std::string(kAccountColumns) + "WHERE id = ?");
    q.bind(1, static_cast<int64_t>(id));
    if (!q.executeStep())
        return std::nullopt;
    return readAccount(q);
}

std::optional<qint64> Store::insertAccount(const std::string &email, const std::string &emailKey,
                                           const std::string &passwordHash,
                                           const std::string &fullName, qint64 createdAt)
{
    SQLite::Statement q(m_db, "INSERT INTO accounts (email, email_key, password_hash, full_name,"
                              " created_at) VALUES (?, ?, ?, ?, ?)"
                              " ON CONFLICT (email_key) DO NOTHING");
    q.bind(1, email);
    q.bind(2, emailKey);
    q.bind(3, passwordHash);
    q.bind(4, fullName);
    q.bind(5, static_cast<int64_t>(createdAt));
    // With the conflict clause a taken email_key changes no row instead of raising a constraint
    // error, so zero changed rows means the account exists already.
    if (q.exec() == 0)
        return std::nullopt;
    // The rowid of this insert; with AUTOINCREMENT an id is never handed out twice, even after an
    // account is removed.
    return m_db.getLastInsertRowid();
}

bool Store::setSuperadmin(const std::string &emailKey, bool superadmin)
{
    SQLite::Statement q(m_db, "UPDATE accounts SET superadmin = ? WHERE email_key = ?");
    q.bind(1, superadmin ? 1 : 0);
    q.bind(2, emailKey);
    // False when no account has that key.
    return q.exec() > 0;
}

void Store::insertSession(const std::string &tokenHash, qint64 accountId, qint64 createdAt,
                          qint64 expiresAt)
{
    // No conflict clause here: a repeated token hash makes the insert throw.
    SQLite::Statement q(m_db, "INSERT INTO sessions (token_hash, account_id, created_at,"
                              " expires_at) VALUES (?, ?, ?, ?)");
    q.bind(1, tokenHash);
    q.bind(2, static_cast<int64_t>(accountId));
    q.bind(3, static_cast<int64_t>(createdAt));
    q.bind(4, static_cast<int64_t>(expiresAt));
    q.exec();
}

std::optional<qint64> Store::sessionAccount(const std::string &tokenHash, qint64 now)
{
    // Cached statement: rewind clears what the last call left, and the reset after stepping ends
    // the read so the statement does not stay active between calls.
    auto &q = *m_sessionAccount;
    rewind(q);
    q.bind(1, tokenHash);
    // Strictly later than now: a session whose expires_at equals now is already refused here, and
    // deleteExpiredSessions removes it as well.
    q.bind(2, static_cast<int64_t>(now));
    std::optional<qint64> account;
    if (q.executeStep())
        account = q.getColumn(0).getInt64();
    q.reset();
    return account;
}

void Store::deleteExpiredSessions(qint64 now)
{
    SQLite::Statement q(m_db, "DELETE FROM sessions WHERE expires_at <= ?");
    q.bind(1, static_cast<int64_t>(now));
    q.exec();
}

StoredRecord Store::readRecord(SQLite::Statement &q)
{
    StoredRecord r;
    r.kind = kindFromColumn(q.getColumn(0).getString());
    r.syncId = q.getColumn(1).getString();
    // The column holds the text putRecord wrote with dump(); parsing throws if that text is not
    // valid JSON.
    r.fields = Json::parse(q.getColumn(2).getString());
    r.updatedAt = q.getColumn(3).getString();
    r.deleted = q.getColumn(4).getInt() != 0;
    r.seq = q.getColumn(5).getInt64();
    return r;
}

std::vector<StoredRecord> Store::records(qint64 accountId)
{
    // Ordered by seq, which is the order the versions were stored in.
    SQLite::Statement q(m_db, std::string(kRecordColumns) + "WHERE account_id = ? ORDER BY seq");
    q.bind(1, static_cast<int64_t>(accountId));
    std::vector<StoredRecord> result;
    while (q.executeStep())
        result.push_back(readRecord(q));
    return result;
}

std::vector<StoredRecord> Store::recordsChangedAfter(qint64 accountId, qint64 seq)
{
    // Strictly greater: passing the seq a device last saw returns only later versions, and passing
    // 0 returns every version.
    SQLite::Statement q(m_db, std::string(kRecordColumns) +
                                  "WHERE account_id = ? AND seq > ? ORDER BY seq");
    q.bind(1, static_cast<int64_t>(accountId));
    q.bind(2, static_cast<int64_t>(seq));
    std::vector<StoredRecord> result;
    while (q.executeStep())
        result.push_back(readRecord(q));
    return result;
}

std::optional<StoredRecord> Store::record(qint64 accountId, RecordKind kind,
                                          const std::string &syncId)
{
    auto &q = *m_selectRecord;
    rewind(q);
    q.bind(1, static_cast<int64_t>(accountId));
    q.bind(2, std::string(entityName(kind)));
    q.bind(3, syncId);
    std::optional<StoredRecord> result;
    if (q.executeStep())
        result = readRecord(q);
    q.reset();
    return result;
}

void Store::putRecord(qint64 accountId, const StoredRecord &record)
{
    auto &q = *m_putRecord;
    rewind(q);
    q.bind(1, static_cast<int64_t>(accountId));
    q.bind(2, std::string(entityName(record.kind)));
    q.bind(3, record.syncId);
    // Fields are stored as compact JSON text, which is what json_extract in liveRecordsReferencing
    // reads.
    q.bind(4, record.fields.dump());
    q.bind(5, record.updatedAt);
    q.bind(6, record.deleted ? 1 : 0);
    // The caller chooses seq; this stores it and leaves the account's last_seq untouched.
    q.bind(7, static_cast<int64_t>(record.seq));
    q.exec();
}

std::vector<StoredRecord> Store::liveRecordsReferencing(qint64 accountId, RecordKind kind,
                                                        const std::string &refKey,
                                                        const std::string &syncId)
{
    SQLite::Statement q(m_db, std::string(kRecordColumns) +
                                  "WHERE account_id = ? AND kind = ? AND is_deleted = 0"
                                  " AND json_extract(fields, ?) = ? ORDER BY seq");
    q.bind(1, static_cast<int64_t>(accountId));
    q.bind(2, std::string(entityName(kind)));
    // The key becomes a JSON path bound as a value: refKey workspace_sync_id queries
    // $.workspace_sync_id, and rows lacking that key yield null and never match.
    q.bind(3, "$." + refKey);
    q.bind(4, syncId);
    std::vector<StoredRecord> result;
    while (q.executeStep())
        result.push_back(readRecord(q));
    return result;
}

LiveCounts Store::liveCounts(qint64 accountId)
{
    SQLite::Statement q(m_db, "SELECT kind, COUNT(*) FROM records"
                              " WHERE account_id = ? AND is_deleted = 0 GROUP BY kind");
    q.bind(1, static_cast<int64_t>(accountId));
    LiveCounts counts;
    while (q.executeStep()) {
        const auto kind = kindFromEntity(q.getColumn(0).getString());
        const qint64 n = q.getColumn(1).getInt64();
        // Unlike readRecord, an unknown kind text is skipped rather than thrown; kinds with no
        // live rows stay 0.
        if (!kind)
            continue;
        switch (*kind) {
        case RecordKind::workspace:
            counts.workspaces = n;
            break;
        case RecordKind::group:
            counts.groups = n;
            break;
        case RecordKind::item:
            counts.items = n;
            break;
        case RecordKind::openState:
            counts.openStates = n;
            break;
        }
    }
    return counts;
}

qint64 Store::lastSeq(qint64 accountId)
{
    auto &q = *m_lastSeq;
    rewind(q);
    q.bind(1, static_cast<int64_t>(accountId));
    // Zero when no account has this id, the same value as an account that has stored nothing.
    qint64 seq = 0;
    if (q.executeStep())
        seq = q.getColumn(0).getInt64();
    q.reset();
    return seq;
}

// Overwrites last_seq without checking that the new value is higher, and changes nothing if the
// account does not exist.
void Store::setLastSeq(qint64 accountId, qint64 seq)
{
    auto &q = *m_setLastSeq;
    rewind(q);
    q.bind(1, static_cast<int64_t>(seq));
    q.bind(2, static_cast<int64_t>(accountId));
    q.exec();
}

} // namespace tavlin::server
