/*
 * Performs one update check. runCheck fetches the versions file and tells transport failures apart
 * from HTTP answers, then hands status, body and content type to evaluate. evaluate validates the
 * document, picks this platform's entry and compares its version with the application's. runCheck
 * turns every exception on that path into a result holding only currentVersion and error.
 * compareVersions relies on the loose parsing in versionNumbers.
 */
#include "services/update_checker.h"

#include "config/app_version.h"
#include "services/http_body_text.h"

#include <QCoro/QCoroNetworkReply>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

Q_LOGGING_CATEGORY(lcUpdate, "tavlin.update")

namespace tavlin
{

namespace
{

using Json = nlohmann::ordered_json;

// A failure of the check itself; its text is "Exception: " and the reason.
class CheckFailure : public std::runtime_error
{
public:
    explicit CheckFailure(const QString &reason)
        : std::runtime_error(("Exception: " + reason).toStdString())
    {
    }
};

// A string gives its contents and any other value its compact JSON, so a version written as the
// number 2 reads "2".
QString textOf(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    return QString::fromStdString(value.dump());
}

// Cuts from the first "+", then from the first "-", and maps each dot-separated piece to its
// integer or to 0. For example, "1.10.0-beta+7" gives [1, 10, 0], "2.x" gives [2, 0] and "" gives
// [0].
QList<qint64> versionNumbers(const QString &version)
{
    QString core = version;
    if (const qsizetype plus = core.indexOf(QLatin1Char('+')); plus >= 0)
        core.truncate(plus);
    if (const qsizetype minus = core.indexOf(QLatin1Char('-')); minus >= 0)
        core.truncate(minus);
    QList<qint64> numbers;
    for (const QString &piece : core.split(QLatin1Char('.'))) {
        bool ok = false;
        const qint64 number = piece.trimmed().toLongLong(&ok);
        numbers.append(ok ? number : 0);
    }
    return numbers;
}

// Makes the reply in runCheck go through deleteLater on every exit, including a throw.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

// Everything after the request; throws on every failure.
UpdateResult evaluate(int status, const QByteArray &body, const QByteArray &contentType,
                      const QStringList &platformKeys, const QString &currentVersion)
{
    // The body of a non-200 answer is never read.
    if (status != 200)
        throw CheckFailure(QStringLiteral("HTTP %1").arg(status));

    // A body that cannot be decoded fails without the "Exception: " prefix. Json::parse throws on
    // malformed text, and its own message becomes the error.
    const std::optional<QString> text = decodeHttpBody(body, contentType);
    if (!text)
        throw std::runtime_error("Response body is not valid in its declared character set");
    const Json document = Json::parse(text->toStdString());
    if (!document.is_object())
        throw CheckFailure(QStringLiteral("Invalid payload format"));

    UpdateResult result;
    result.currentVersion = currentVersion;

    // The changelog is kept only when it is an object; otherwise it stays none.
    if (const auto changelog = document.find("changelog");
        changelog != document.end() && changelog->is_object()) {
        QMap<QString, QString> entries;
        for (const auto &[version, notes] : changelog->items())
            entries.insert(QString::fromStdString(version), textOf(notes));
        result.changelog = std::move(entries);
    }

    // A key whose value is not an object is passed over, the same as a missing key.
    const Json *entry = nullptr;
    for (const QString &key : platformKeys) {
        const auto found = document.find(key.toStdString());
        if (found != document.end() && found->is_object()) {
            entry = &*found;
            break;
        }
    }
    if (!entry)
        throw CheckFailure(QStringLiteral("No entry for this platform"));

    const auto version = entry->find("version");
    if (version == entry->end() || version->is_null() || textOf(*version).isEmpty())
        throw CheckFailure(QStringLiteral("Missing remote version"));
    result.version = textOf(*version);

    if (const auto url = entry->find("url"); url != entry->end() && !url->is_null()) {
        if (QString text = textOf(*url); !text.isEmpty())
            result.url = std::move(text);
    }

    // Only a strictly newer remote counts: "1.2" against "1.2.0" compares equal, so hasUpdate is
    // false.
    result.hasUpdate = UpdateChecker::compareVersions(*result.version, currentVersion) > 0;
    return result;
}

// Takes everything by value so that it outlives the checker that started it.
QCoro::Task<UpdateResult> runCheck(QUrl url, QStringList platformKeys, QString currentVersion)
{
    try {
        // The manager lives in the coroutine frame, so it stays alive across the co_await.
        QNetworkAccessManager network;
        const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
            co_await network.get(QNetworkRequest(url)));
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An HTTP answer other than 200 is reported by its status; a transport failure
        // (including a body cut off after a 200) by the network layer's own text.
        if (!status.isValid() ||
            (status.toInt() == 200 && reply->error() != QNetworkReply::NoError))
            throw std::runtime_error(reply->errorString().toStdString());
        co_return evaluate(status.toInt(), reply->readAll(), reply->rawHeader("Content-Type"),
                           platformKeys, currentVersion);
    } catch (const std::exception &e) {
        UpdateResult failed;
        failed.currentVersion = currentVersion;
        failed.error = QString::fromUtf8(e.what());
        qCInfo(lcUpdate).noquote() << "[Update] check failed:" << *failed.error;
        co_return failed;
    } catch (...) {
        UpdateResult failed;
        failed.currentVersion = currentVersion;
        failed.error = QStringLiteral("Exception: unknown error");
        co_return failed;
    }
}

} // namespace

UpdateChecker::UpdateChecker(QString baseUrl) : m_baseUrl(std::move(baseUrl)) {}

QString UpdateChecker::versionsFileUrl() const
{
    QString base = m_baseUrl;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base + QLatin1String(kVersionsFilePath);
}

QCoro::Task<UpdateResult> UpdateChecker::check() const
{
    return runCheck(QUrl(versionsFileUrl()), platformKeys(), appVersionWithoutBuild());
}

int UpdateChecker::compareVersions(const QString &a, const QString &b)
{
    const QList<qint64> left = versionNumbers(a);
    const QList<qint64> right = versionNumbers(b);
    const qsizetype length = std::max(left.size(), right.size());
    for (qsizetype i = 0; i < length; ++i) {
        const qint64 x = i < left.size() ? left[i] : 0;
        const qint64 y = i < right.size() ? right[i] : 0;
        if (x != y)
            return x > y ? 1 : -1;
    }
    return 0;
}

// With no keys, every check on any other platform fails with "No entry for this platform".
QStringList UpdateChecker::platformKeys()
{
#if defined(Q_OS_MACOS)
    return {QStringLiteral("macos")};
#elif defined(Q_OS_WIN)
    return {QStringLiteral("windows")};
#elif defined(Q_OS_LINUX)
    return {QStringLiteral("linux")};
#else
    return {};
#endif
}

} // namespace tavlin
