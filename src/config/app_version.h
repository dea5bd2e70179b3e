#pragma once

#include <QString>

namespace tavlin
{

// The application's version, shown in the footer and compared by the update checker.
inline constexpr char kAppVersion[] = "0.1.4+29";

// The version without its build number (the part after the first "+"): "0.1.4".
inline QString appVersionWithoutBuild()
{
    const QString full = QString::fromLatin1(kAppVersion);
    const qsizetype plus = full.indexOf(QLatin1Char('+'));
    return plus < 0 ? full : full.left(plus);
}

} // namespace tavlin
