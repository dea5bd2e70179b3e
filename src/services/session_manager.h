#pragma once

#include "services/credential_store.h"

#include <QCoro/QCoroTask>
#include <QSet>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>

namespace tavlin
{

using Json = nlohmann::ordered_json;

// A save that could not create the settings folder or write the file. The in-memory value
// keeps the new setting either way.
class SettingsWriteError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Preferences and sign-in state between runs: one compact JSON object in
// $HOME/.config/tavlin-workspaces/settings.json, rewritten whole after every change.
// The sign-in token lives in the credential store, never in the file.
// All reads are synchronous from memory; every save changes memory at once and completes
// when the file has been written (or throws SettingsWriteError). Writes run one at a time on a
// worker thread, in the order of the saves, each to a new file renamed over the old one, so
// the file is never torn and the last save's map is the one left on disk.
class SessionManager
{
public:
    explicit SessionManager(std::unique_ptr<CredentialStore> credentials);
    ~SessionManager();

    // $HOME/.config/tavlin-workspaces ("." when HOME is unset), computed afresh each call.
    static QString settingsFolder();
    static QString settingsFilePath();

    QCoro::Task<void> load();

    std::optional<QString> syncToken() const;
    QCoro::Task<void> saveSyncToken(std::optional<QString> token);

    std::optional<Json> syncUser() const; // only when the stored value is an object
    QCoro::Task<void> saveSyncUser(std::optional<Json> user);

    std::optional<QString> lastSyncAt() const;
    QCoro::Task<void> saveLastSyncAt(std::optional<QString> value);

    QCoro::Task<void> saveThemeMode(QString mode);

    std::optional<qint64> lastActiveItemId() const;
    QCoro::Task<void> saveLastActiveItemId(std::optional<qint64> id);

    std::optional<double> sidebarWidth() const;
    QCoro::Task<void> saveSidebarWidth(double width);

    bool verticalTabs() const;
    QCoro::Task<void> saveVerticalTabs(bool vertical);

    double verticalTabsWidth() const; // default 220.0
    QCoro::Task<void> saveVerticalTabsWidth(double width);

    // Sets keep the order of first appearance, as the settings file does.
    QStringList expandedKeys() const;
    QCoro::Task<void> saveExpandedKeys(QStringList keys);

    QList<qint64> collapsedTabGroups() const;
    QCoro::Task<void> saveCollapsedTabGroups(QList<qint64> workspaceIds);

    QCoro::Task<void> saveSyncLogOpen(bool open);

    // Raw value of a key (null when absent); themeMode and syncLogOpen are read this way.
    Json value(const std::string &key) const;

private:
    QCoro::Task<void> save();
    QCoro::Task<void> set(const char *key, Json value);

    class Private;
    std::unique_ptr<Private> d;
};

} // namespace tavlin
