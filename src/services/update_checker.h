#pragma once

#include <QCoro/QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace tavlin
{

// The outcome of one update check. When `error` is set the check failed: `hasUpdate` is false
// and `version`, `url` and `changelog` are none.
struct UpdateResult {
    bool hasUpdate = false;
    QString currentVersion; // the application's version without its build number
    std::optional<QString> version;
    std::optional<QString> url;                      // none when the entry has none or ""
    std::optional<QMap<QString, QString>> changelog; // version -> notes
    std::optional<QString> error;

    bool operator==(const UpdateResult &) const = default;
};

// Reads the published versions file, picks this platform's entry and compares its version with
// the application's own. Runs only when asked; there is no periodic check.
class UpdateChecker
{
public:
    static constexpr const char *kVersionsFilePath =
        "/apps/workspaces/tavlin_workspaces_versions.json";

    // baseUrl: scheme and host serving the versions file; the build's setting by default.
    explicit UpdateChecker(QString baseUrl = QStringLiteral(TAVLIN_UPDATE_HOST));

    // Never throws: every failure comes back in `error`, as "Exception: " and the reason
    // ("HTTP 404", "Invalid payload format", "No entry for this platform",
    // "Missing remote version") or as the network or JSON error's own text.
    // The running check does not refer to this object, which may be destroyed meanwhile.
    QCoro::Task<UpdateResult> check() const;

    // 1 when a is newer than b, -1 when older, 0 when equal. Build metadata (after "+") and
    // pre-release tags (after "-") are ignored; numbers compare numerically, a missing
    // position or a piece that is not a number counts as 0.
    static int compareVersions(const QString &a, const QString &b);

    // Keys of this platform's entry in the versions file, tried in order.
    static QStringList platformKeys();

    QString versionsFileUrl() const;

private:
    QString m_baseUrl;
};

} // namespace tavlin
