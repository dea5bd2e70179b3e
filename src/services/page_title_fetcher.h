#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace tavlin
{

struct TitleFetchLimits {
    // The whole exchange (connection, redirects, body) must end within this time.
    std::chrono::milliseconds timeout{5000};
    // A page whose body is larger than this gives no title; its download is stopped.
    qint64 maxBodyBytes = 16 * 1024 * 1024;
};

// Downloads the page at the address the user typed and gives the text of its <title> element:
// trimmed, with the entities of decodeHtmlEntities replaced, possibly empty. Gives none for every
// failure (no title element, a status other than 200 after the client's own redirects, a body
// that is not valid in its character set, a network or TLS error, the time limit).
// Never throws.
QCoro::Task<std::optional<QString>> fetchTitleFromUrl(QString url, TitleFetchLimits limits = {});

// The address fetched for what the user typed: "https://" is put in front unless the text
// starts with "http://" or "https://" exactly (lower case). Nothing else is normalised.
QUrl titleRequestUrl(const QString &typed);

// Replaces "&amp;", "&lt;", "&gt;", "&quot;", "&#39;", "&apos;", "&#x27;" and "&nbsp;", each
// throughout the text and one after the other in this order; no other entity is decoded.
QString decodeHtmlEntities(QString text);

} // namespace tavlin
