/*
 * Turns the program's argument list into a CommandLine. A leading "admin" word picks admin mode,
 * QCommandLineParser reads the options, and each value is then checked and converted into
 * ServerOptions. A rejected value never throws: it yields an error-mode result carrying a message,
 * and parsing stops there. Help returns before any option is validated. Admin mode reads only the
 * data folder, the e-mail and the revoke flag. The listen, TLS, token, message, delay, time-zone
 * and hashing options are read only when serving.
 */
#include "command_line.h"

#include <QCommandLineParser>
#include <QDir>
#include <QStandardPaths>

namespace tavlin::server
{

namespace
{

// Used when --data is not given: a "tavlin-sync-server" subfolder of the platform's generic
// writable data location.
QString defaultDataDir()
{
    return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
        .filePath("tavlin-sync-server");
}

// Builds an error-mode result. Callers return it at once, so only the first bad value is reported.
CommandLine failure(const QString &message)
{
    CommandLine result;
    result.mode = CommandLine::Mode::error;
    result.message = message;
    return result;
}

} // namespace

std::optional<std::pair<QHostAddress, quint16>> parseListenAddress(const QString &text)
{
    // The last colon separates the port, so an IPv6 host keeps its inner colons: "[::1]:8765"
    // splits into "[::1]" and "8765". Text with no colon is refused, and so is a colon at position
    // 0, which would leave the host empty.
    const qsizetype colon = text.lastIndexOf(':');
    if (colon <= 0)
        return std::nullopt;
    QString host = text.left(colon);
    // The brackets around an IPv6 literal are dropped before QHostAddress parses it, so "[::1]"
    // becomes "::1".
    if (host.startsWith('[') && host.endsWith(']'))
        host = host.mid(1, host.size() - 2);
    bool ok = false;
    // toUInt fails on an empty or non-numeric port. Values above 65535 are refused so that the
    // quint16 cast below cannot wrap.
    const uint port = text.mid(colon + 1).toUInt(&ok);
    if (!ok || port > 65535)
        return std::nullopt;
    QHostAddress address;
    if (host == "localhost")
        address = QHostAddress::LocalHost;
    else if (host == "*" || host == "0.0.0.0")
        address = QHostAddress::AnyIPv4;
    else if (!address.setAddress(host))
        return std::nullopt;
    return std::make_pair(address, quint16(port));
}

CommandLine parseCommandLine(const QStringList &arguments)
{
    QStringList args = arguments;
    CommandLine result;
    // "admin" counts only as the first argument after the program name. It is removed so the
    // parser does not see it as a positional argument, which would be refused below.
    if (args.size() > 1 && args[1] == "admin") {
        result.mode = CommandLine::Mode::admin;
        args.removeAt(1);
    }

    QCommandLineParser parser;
    parser.setApplicationDescription(
        "Sync service of Tavlin Workspaces.\n"
        "  tavlin-sync-server [options]                      serve\n"
        "  tavlin-sync-server admin --data DIR --superadmin EMAIL [--revoke]");
    const QCommandLineOption help({"h", "help"}, "Show this help.");
    const QCommandLineOption listen("listen", "Address to listen on (default 127.0.0.1:8765).",
                                    "HOST:PORT", "127.0.0.1:8765");
    const QCommandLineOption data("data", "Folder of the data file.", "DIR", defaultDataDir());
    const QCommandLineOption tlsCert("tls-cert", "PEM certificate (chain) for wss://.", "FILE");
    const QCommandLineOption tlsKey("tls-key", "PEM private key for wss://.", "FILE");
    const QCommandLineOption tokenDays("token-days", "Days a sign-in token stays valid (30).",
                                       "DAYS", "30");
    const QCommandLineOption maxMessage("max-message-mib", "Largest accepted message in MiB (32).",
                                        "MIB", "32");
    const QCommandLineOption eventDelay(
        "event-delay-ms", "Time over which update events to one device are gathered (200).", "MS",
        "200");
    const QCommandLineOption timeZone(
        "time-zone", "IANA zone of the server's wall-clock times (the system's).", "ZONE");
    const QCommandLineOption weakHashing("insecure-fast-password-hashing",
                                         "Cheapest password hashing, for automated tests only.");
    const QCommandLineOption superadmin("superadmin", "admin: the account's e-mail.", "EMAIL");
    const QCommandLineOption revoke("revoke", "admin: remove the super administrator mark.");
    parser.addOptions({help, listen, data, tlsCert, tlsKey, tokenDays, maxMessage, eventDelay,
                       timeZone, weakHashing, superadmin, revoke});
    // parse() fails on an unknown option or an option missing its value, and the parser's own text
    // becomes the error message.
    if (!parser.parse(args))
        return failure(parser.errorText());
    if (parser.isSet(help)) {
        result.mode = CommandLine::Mode::help;
        result.message = parser.helpText();
        return result;
    }
    // Neither mode accepts positional arguments.
    if (!parser.positionalArguments().isEmpty())
        return failure("unexpected argument: " + parser.positionalArguments().first());

    ServerOptions &o = result.options;
    // Both modes need the data folder, so it is read before the modes part.
    o.dataDir = parser.value(data);
    // In admin mode the serving options are never validated, so a bad --listen or --token-days
    // does not stop an admin run.
    if (result.mode == CommandLine::Mode::admin) {
        if (!parser.isSet(superadmin))
            return failure("admin needs --superadmin EMAIL");
        result.adminEmail = parser.value(superadmin);
        result.revoke = parser.isSet(revoke);
        return result;
    }

    const auto address = parseListenAddress(parser.value(listen));
    if (!address)
        return failure("--listen wants HOST:PORT, got " + parser.value(listen));
    o.host = address->first;
    o.port = address->second;
    o.tlsCertificateFile = parser.value(tlsCert);
    o.tlsKeyFile = parser.value(tlsKey);
    bool ok = false;
    // The same ok flag is reused for each conversion, and toInt sets it afresh every time. With
    // the default "30", the lifetime is 24 * 30 = 720 hours.
    const int days = parser.value(tokenDays).toInt(&ok);
    if (!ok || days < 1)
        return failure("--token-days wants a positive number");
    o.tokenLifetime = std::chrono::hours(24 * days);
    const int mib = parser.value(maxMessage).toInt(&ok);
    if (!ok || mib < 1 || mib > 1024)
        return failure("--max-message-mib wants 1 to 1024");
    // The multiplication is done in 64 bits. The default 32 gives 32 * 1024 * 1024 = 33554432
    // bytes.
    o.maxMessageBytes = qint64(mib) * 1024 * 1024;
    const int delay = parser.value(eventDelay).toInt(&ok);
    // Zero is accepted. Only negative or non-numeric values are refused.
    if (!ok || delay < 0)
        return failure("--event-delay-ms wants a number of milliseconds");
    o.eventDelay = std::chrono::milliseconds(delay);
    // Without --time-zone, o.timeZone keeps the default from ServerOptions. The IANA id is passed
    // as UTF-8 bytes, and an unknown id gives an invalid zone.
    if (parser.isSet(timeZone)) {
        QTimeZone zone(parser.value(timeZone).toUtf8());
        if (!zone.isValid())
            return failure("unknown time zone " + parser.value(timeZone));
        o.timeZone = zone;
    }
    // The flag can only lower the cost. Without it, passwordHashing keeps the default from
    // ServerOptions.
    if (parser.isSet(weakHashing))
        o.passwordHashing = PasswordHashing::minimal;
    return result;
}

} // namespace tavlin::server
