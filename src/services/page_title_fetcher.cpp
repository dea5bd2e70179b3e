#include "services/page_title_fetcher.h"

#include "services/http_body_text.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <memory>
#include <utility>

namespace tavlin
{

namespace
{

struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

// The text between the first "<title...>" and the "</title>" after it, ignoring letter case;
// the same match as the pattern <title[^>]*>(.*?)</title> with "." matching line breaks.
// Searched without backtracking so that a hostile page cannot make it quadratic: when the first
// "<title" has no '>' or no "</title>" after it, no later one has either.
std::optional<QString> titleElementText(const QString &html)
{
    const qsizetype open = html.indexOf(QLatin1String("<title"), 0, Qt::CaseInsensitive);
    if (open < 0)
        return std::nullopt;
    const qsizetype openEnd = html.indexOf(QLatin1Char('>'), open + 6);
    if (openEnd < 0)
        return std::nullopt;
    const qsizetype close =
        html.indexOf(QLatin1String("</title>"), openEnd + 1, Qt::CaseInsensitive);
    if (close < 0)
        return std::nullopt;
    return html.mid(openEnd + 1, close - openEnd - 1);
}

} // namespace

QUrl titleRequestUrl(const QString &typed)
{
    if (typed.startsWith(QLatin1String("http://")) || typed.startsWith(QLatin1String("https://")))
        return QUrl(typed);
    return QUrl(QLatin1String("https://") + typed);
}

QString decodeHtmlEntities(QString text)
{
    text.replace(QLatin1String("&amp;"), QLatin1String("&"));
    text.replace(QLatin1String("&lt;"), QLatin1String("<"));
    text.replace(QLatin1String("&gt;"), QLatin1String(">"));
    text.replace(QLatin1String("&quot;"), QLatin1String("\""));
    text.replace(QLatin1String("&#39;"), QLatin1String("'"));
    text.replace(QLatin1String("&apos;"), QLatin1String("'"));
    text.replace(QLatin1String("&#x27;"), QLatin1String("'"));
    text.replace(QLatin1String("&nbsp;"), QLatin1String(" "));
    return text;
}

QCoro::Task<std::optional<QString>> fetchTitleFromUrl(QString url, TitleFetchLimits limits)
{
    const QUrl address = titleRequestUrl(url);
    if (!address.isValid())
        co_return std::nullopt;

    QNetworkRequest request(address);
    request.setRawHeader("User-Agent", "Tavlin/1.0");

    QNetworkAccessManager network;
    QNetworkReply *pending = network.get(request);
    // Aborting finishes the reply with OperationCanceledError.
    QTimer::singleShot(limits.timeout, pending, [pending] { pending->abort(); });
    const qint64 maxBytes = limits.maxBodyBytes;
    QObject::connect(pending, &QNetworkReply::downloadProgress, pending,
                     [pending, maxBytes](qint64 received, qint64 total) {
                         if (received > maxBytes || total > maxBytes)
                             pending->abort();
                     });
    const std::unique_ptr<QNetworkReply, ReplyDeleter> reply(co_await pending);

    if (reply->error() != QNetworkReply::NoError)
        co_return std::nullopt;
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 200)
        co_return std::nullopt;
    // The whole body may have arrived before the progress check could stop it.
    const QByteArray body = reply->readAll();
    if (body.size() > maxBytes)
        co_return std::nullopt;
    const std::optional<QString> html = decodeHttpBody(body, reply->rawHeader("Content-Type"));
    if (!html)
        co_return std::nullopt;
    const std::optional<QString> title = titleElementText(*html);
    if (!title)
        co_return std::nullopt;
    co_return decodeHtmlEntities(title->trimmed());
}

} // namespace tavlin
