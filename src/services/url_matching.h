#pragma once

// Matching a browser tab's URL to the stored URLs of items, loosely: without the http(s)
// scheme, trailing slashes or letter case, and by prefix in either direction.

#include <QList>
#include <QString>

namespace tavlin
{

// Drops every trailing "/", then a leading "http://" or "https://" (as written, so a scheme in
// capitals stays), then lower-cases the rest.
QString normalizeUrl(QString url);

// Index of the best match for `tabUrl` in `urls`, or -1. Empty entries are skipped; an entry
// matches when its normalised form and the tab's are prefixes of one another. The longest
// normalised entry wins, the first among equals; a normalised entry of length 0 never wins.
qsizetype findBestUrlMatch(const QList<QString> &urls, const QString &tabUrl);

} // namespace tavlin
