// Input: lines of text; the first is a tab's URL, the others the items' URLs.

#include "services/url_matching.h"

#include <QList>
#include <QString>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    // split keeps empty parts, so even empty input yields one element and takeFirst always has
    // something to take.
    QList<QString> lines = text.split(u'\n');
    const QString tab = lines.takeFirst();

    for (const QString &url : lines) {
        const QString normal = tavlin::normalizeUrl(url);
        // A normalized URL must never end with a slash.
        if (normal.endsWith(u'/'))
            std::abort();
    }
    // The result must be either -1 for no match or a valid index into the item lines.
    const qsizetype best = tavlin::findBestUrlMatch(lines, tab);
    if (best < -1 || best >= lines.size())
        std::abort();
    if (best >= 0) {
        const QString tabNormal = tavlin::normalizeUrl(tab);
        const QString itemNormal = tavlin::normalizeUrl(lines[best]);
        if (lines[best].isEmpty() || itemNormal.isEmpty())
            std::abort();
        // A match means that one normalized URL is a prefix of the other.
        if (!tabNormal.startsWith(itemNormal) && !itemNormal.startsWith(tabNormal))
            std::abort();
        // No other matching entry is longer.
        for (const QString &url : lines) {
            const QString other = tavlin::normalizeUrl(url);
            // Empty item URLs are skipped here, just as they can never be the chosen match.
            if (!url.isEmpty() && other.size() > itemNormal.size() &&
                (tabNormal.startsWith(other) || other.startsWith(tabNormal)))
                std::abort();
        }
    }
    return 0;
}
