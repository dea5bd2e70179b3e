/*
 * Keeps the settings as one ordered JSON object in memory and writes it out through a one-thread
 * pool. Getters read `d->settings` through Private::find, which treats absent and null keys alike,
 * and check the JSON type, giving empty or a default on a mismatch. Every save method goes through
 * set, which changes the map first and then awaits save; save encodes the whole map on the calling
 * thread and hands the bytes to writeSettingsFile on the writer pool. The sign-in token lives in
 * `d->token` and in the credential store; load reads the file, moves any token left in it to the
 * store, then reads the token back.
 */
#include "services/session_manager.h"

#include <QCoro/QCoroFuture>
#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

Q_LOGGING_CATEGORY(lcSettings, "tavlin.settings")

namespace tavlin
{
namespace
{

// Keys of the settings object; ordered_json keeps them in the order they were first set.
constexpr const char *kSyncUser = "syncUser";
constexpr const char *kLastSyncAt = "lastSyncAt";
constexpr const char *kThemeMode = "themeMode";
constexpr const char *kLastActiveItemId = "lastActiveItemId";
constexpr const char *kSidebarWidth = "sidebarWidth";
constexpr const char *kVerticalTabs = "verticalTabs";
constexpr const char *kVerticalTabsWidth = "verticalTabsWidth";
constexpr const char *kExpandedKeys = "expandedKeys";
constexpr const char *kCollapsedTabGroups = "collapsedTabGroups";
constexpr const char *kSyncLogOpen = "syncLogOpen";
// Older versions kept the sign-in token in the file; load moves it to the credential store.
constexpr const char *kLegacySyncToken = "syncToken";

constexpr double kDefaultVerticalTabsWidth = 220.0;

// An empty optional becomes JSON null, which find later treats as absent.
Json textOrNull(const std::optional<QString> &text)
{
    return text ? Json(text->toStdString()) : Json();
}

// Runs on the writer thread. Gives an empty text on success, otherwise what went wrong.
QString writeSettingsFile(const QString &folder, const QString &path, const QByteArray &bytes)
{
    // mkpath also succeeds when the folder already exists.
    if (!QDir().mkpath(folder))
        return QStringLiteral("cannot create the folder %1").arg(folder);
    // QSaveFile writes to a temporary file and replaces `path` only on commit, so a failed write
    // leaves the previous file in place.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    if (file.write(bytes) != bytes.size()) {
        // The error text is taken before cancelWriting, which makes the pending file be discarded
        // rather than committed.
        const QString error = file.errorString();
        file.cancelWriting();
        return QStringLiteral("cannot write %1: %2").arg(path, error);
    }
    if (!file.commit())
        return QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
    // An empty string tells save that the write succeeded.
    return {};
}

} // namespace

class SessionManager::Private
{
public:
    explicit Private(std::unique_ptr<CredentialStore> store) : credentials(std::move(store))
    {
        // One thread that never expires: jobs run one at a time, in the order of the saves.
        writer.setMaxThreadCount(1);
        writer.setExpiryTimeout(-1);
    }

    std::unique_ptr<CredentialStore> credentials;
    // An empty object, so getters and set work before load and when no file exists.
    Json settings = Json::object();
    // The cached token that syncToken returns without asking the credential store.
    std::optional<QString> token;
    QThreadPool writer; // declared last: destroyed first, after the pending writes have run

    // Null counts as absent: saving an empty optional stores null, and the getters then give their
    // empty value.
    const Json *find(const char *key) const
    {
        const auto it = settings.find(key);
        if (it == settings.end() || it->is_null())
            return nullptr;
        return &*it;
    }
};

SessionManager::SessionManager(std::unique_ptr<CredentialStore> credentials)
    : d(std::make_unique<Private>(std::move(credentials)))
{
}

SessionManager::~SessionManager() = default;

QString SessionManager::settingsFolder()
{
    QString home = qEnvironmentVariable("HOME");
    // Only an unset HOME falls back to "."; a set but empty HOME is used as it stands.
    if (!qEnvironmentVariableIsSet("HOME"))
        home = QStringLiteral(".");
    return QDir(home).filePath(QStringLiteral(".config/tavlin-workspaces"));
}

QString SessionManager::settingsFilePath()
{
    return QDir(settingsFolder()).filePath(QStringLiteral("settings.json"));
}

QCoro::Task<void> SessionManager::load()
{
    QFile file(settingsFilePath());
    // With no file the map stays as it was, an empty object on the first load.
    if (file.exists()) {
        Json decoded;
        if (file.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = file.readAll();
            // With exceptions turned off, invalid JSON gives a discarded value instead of
            // throwing.
            decoded = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
        }
        // Unreadable, not JSON (parse gives "discarded") or not an object: start empty.
        d->settings = decoded.is_object() ? std::move(decoded) : Json::object();
    }

    // Migration runs whenever the old key exists; a non-string or empty value is dropped without
    // being stored.
    if (d->settings.contains(kLegacySyncToken)) {
        const Json legacy = d->settings[kLegacySyncToken];
        if (legacy.is_string() && !legacy.get<std::string>().empty()) {
            const QString token = QString::fromStdString(legacy.get<std::string>());
            // The token reaches the store before the key is erased and the file rewritten.
            co_await d->credentials->writeToken(token);
        }
        d->settings.erase(kLegacySyncToken);
        // A failed rewrite is only logged, so load still goes on to read the token.
        try {
            co_await save();
        } catch (const SettingsWriteError &e) {
            // The token is in the credential store now; the file keeps it until a save succeeds.
            qCWarning(lcSettings).noquote()
                << "[Settings] Could not rewrite the settings file:" << e.what();
        }
    }

    // Read after the migration, so a token that was just moved is read back.
    d->token = co_await d->credentials->readToken();
}

QCoro::Task<void> SessionManager::save()
{
    // Encoded now, on this thread: the write carries the map as it is at this moment.
    const QString folder = settingsFolder();
    const QString path = QDir(folder).filePath(QStringLiteral("settings.json"));
    // Compact output; invalid UTF-8 is replaced instead of making dump throw.
    const std::string text = d->settings.dump(-1, ' ', false, Json::error_handler_t::replace);
    const QByteArray bytes(text.data(), qsizetype(text.size()));
    // Only locals from here on: the store may be gone when the write completes.
    // Named, not a temporary in the co_await expression: g++ 12 may destroy such temporaries
    // twice.
    QFuture<QString> written = QtConcurrent::run(
        &d->writer, [folder, path, bytes] { return writeSettingsFile(folder, path, bytes); });
    // The writer pool has one thread, so an earlier save's bytes reach the disk before a later
    // save's.
    const QString error = co_await written;
    // The map keeps the new value even when this throws.
    if (!error.isEmpty())
        throw SettingsWriteError(("Cannot save the settings: " + error).toStdString());
}

QCoro::Task<void> SessionManager::set(const char *key, Json value)
{
    // operator[] adds a missing key at the end; an existing key keeps its place.
    d->settings[key] = std::move(value);
    return save();
}

std::optional<QString> SessionManager::syncToken() const
{
    return d->token;
}

QCoro::Task<void> SessionManager::saveSyncToken(std::optional<QString> token)
{
    // Memory changes first, so syncToken gives the new value while the store call is still
    // running; an empty optional deletes the stored token.
    d->token = token;
    if (token)
        co_await d->credentials->writeToken(*token);
    else
        co_await d->credentials->deleteToken();
}

std::optional<Json> SessionManager::syncUser() const
{
    // A stored value that is not an object, such as a string, reads as none.
    const Json *user = d->find(kSyncUser);
    if (!user || !user->is_object())
        return std::nullopt;
    return *user;
}

QCoro::Task<void> SessionManager::saveSyncUser(std::optional<Json> user)
{
    return set(kSyncUser, user ? std::move(*user) : Json());
}

std::optional<QString> SessionManager::lastSyncAt() const
{
    const Json *value = d->find(kLastSyncAt);
    if (!value || !value->is_string())
        return std::nullopt;
    return QString::fromStdString(value->get<std::string>());
}

QCoro::Task<void> SessionManager::saveLastSyncAt(std::optional<QString> value)
{
    return set(kLastSyncAt, textOrNull(value));
}

QCoro::Task<void> SessionManager::saveThemeMode(QString mode)
{
    return set(kThemeMode, Json(mode.toStdString()));
}

std::optional<qint64> SessionManager::lastActiveItemId() const
{
    const Json *value = d->find(kLastActiveItemId);
    // Only integers count: a stored 3.0 is a float and reads as none.
    if (!value || !value->is_number_integer())
        return std::nullopt;
    return value->get<qint64>();
}

QCoro::Task<void> SessionManager::saveLastActiveItemId(std::optional<qint64> id)
{
    return set(kLastActiveItemId, id ? Json(*id) : Json());
}

std::optional<double> SessionManager::sidebarWidth() const
{
    const Json *value = d->find(kSidebarWidth);
    // is_number accepts integers and floats, so 240 and 240.5 both read.
    if (!value || !value->is_number())
        return std::nullopt;
    return value->get<double>();
}

QCoro::Task<void> SessionManager::saveSidebarWidth(double width)
{
    return set(kSidebarWidth, Json(width));
}

bool SessionManager::verticalTabs() const
{
    const Json *value = d->find(kVerticalTabs);
    // False when the key is missing, null or not a boolean.
    return value && value->is_boolean() && value->get<bool>();
}

QCoro::Task<void> SessionManager::saveVerticalTabs(bool vertical)
{
    return set(kVerticalTabs, Json(vertical));
}

double SessionManager::verticalTabsWidth() const
{
    const Json *value = d->find(kVerticalTabsWidth);
    // The 220.0 default covers a missing, null or non-numeric value.
    if (!value || !value->is_number())
        return kDefaultVerticalTabsWidth;
    return value->get<double>();
}

QCoro::Task<void> SessionManager::saveVerticalTabsWidth(double width)
{
    return set(kVerticalTabsWidth, Json(width));
}

QStringList SessionManager::expandedKeys() const
{
    QStringList keys;
    const Json *value = d->find(kExpandedKeys);
    if (!value || !value->is_array())
        return keys;
    // Non-strings are skipped and duplicates dropped at their later places: ["a", 1, "b", "a"]
    // gives [a, b].
    for (const Json &entry : *value) {
        if (!entry.is_string())
            continue;
        const QString key = QString::fromStdString(entry.get<std::string>());
        if (!keys.contains(key))
            keys.append(key);
    }
    return keys;
}

QCoro::Task<void> SessionManager::saveExpandedKeys(QStringList keys)
{
    // removeDuplicates keeps first occurrences, so the file holds the same order expandedKeys
    // reads back.
    keys.removeDuplicates();
    Json array = Json::array();
    for (const QString &key : keys)
        array.push_back(key.toStdString());
    return set(kExpandedKeys, std::move(array));
}

QList<qint64> SessionManager::collapsedTabGroups() const
{
    QList<qint64> ids;
    const Json *value = d->find(kCollapsedTabGroups);
    if (!value || !value->is_array())
        return ids;
    for (const Json &entry : *value) {
        // Non-integers and repeated ids are dropped, keeping first occurrences.
        if (entry.is_number_integer() && !ids.contains(entry.get<qint64>()))
            ids.append(entry.get<qint64>());
    }
    return ids;
}

QCoro::Task<void> SessionManager::saveCollapsedTabGroups(QList<qint64> workspaceIds)
{
    Json array = Json::array();
    QList<qint64> seen;
    // Removes duplicates by hand, keeping the first of each id in order.
    for (qint64 id : workspaceIds) {
        if (seen.contains(id))
            continue;
        seen.append(id);
        array.push_back(id);
    }
    return set(kCollapsedTabGroups, std::move(array));
}

QCoro::Task<void> SessionManager::saveSyncLogOpen(bool open)
{
    return set(kSyncLogOpen, Json(open));
}

Json SessionManager::value(const std::string &key) const
{
    const auto it = d->settings.find(key);
    // Unlike the getters, this returns whatever is stored, of any type; null and a missing key
    // both give null.
    return it == d->settings.end() ? Json() : *it;
}

} // namespace tavlin
