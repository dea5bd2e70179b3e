/*
 * Normalises URLs for loose comparison and picks the stored URL that best matches a tab's URL by
 * mutual prefix.
 */
#include "services/url_matching.h"

namespace tavlin
{

QString normalizeUrl(QString url)
{
    qsizetype end = url.size();
    while (end > 0 && url.at(end - 1) == u'/')
        --end;
    url.truncate(end);
    if (url.startsWith(QLatin1String("http://")))
        url.remove(0, 7);
    else if (url.startsWith(QLatin1String("https://")))
        url.remove(0, 8);
    return url.toLower();
}

qsizetype findBestUrlMatch(const QList<QString> &urls, const QString &tabUrl)
{
    const QString tab = normalizeUrl(tabUrl);
    qsizetype best = -1;
    qsizetype bestLength = 0;
    for (qsizetype i = 0; i < urls.size(); ++i) {
        if (urls[i].isEmpty())
            continue;
        const QString candidate = normalizeUrl(urls[i]);
        // A stored "example.com/a" matches a tab at "example.com/a/b" and a tab at "example.com"
        // alike.
        const bool matches = tab.startsWith(candidate) || candidate.startsWith(tab);
        if (matches && candidate.size() > bestLength) {
            best = i;
            bestLength = candidate.size();
        }
    }
    return best;
}

} // namespace tavlin
