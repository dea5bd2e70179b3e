/*
 * Maps a Content-Type header to one of three character sets and decodes an HTTP body in that set.
 * charsetOfContentType extracts the charset parameter, charsetFor looks it up in the alias tables,
 * and decodeHttpBody picks the decoder, giving none for bytes the named set rejects.
 */
#include "services/http_body_text.h"

#include <QList>
#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <string_view>

namespace tavlin
{

namespace
{

enum class Charset { utf8, latin1, ascii };

// Registered names and aliases of the three sets, lower case.
constexpr std::array<std::string_view, 2> kUtf8Names = {"utf-8", "csutf8"};
constexpr std::array<std::string_view, 9> kLatin1Names = {
    "iso-8859-1", "iso_8859-1:1987", "iso-ir-100", "iso_8859-1", "latin1",
    "l1",         "ibm819",          "cp819",      "csisolatin1"};
constexpr std::array<std::string_view, 10> kAsciiNames = {
    "us-ascii", "ansi_x3.4-1968", "iso-ir-6", "ansi_x3.4-1986", "iso_646.irv:1991", "iso646-us",
    "us",       "ibm367",         "cp367",    "csascii"};

template <std::size_t N>
bool isOneOf(const QByteArray &name, const std::array<std::string_view, N> &names)
{
    const std::string_view view(name.constData(), static_cast<std::size_t>(name.size()));
    return std::find(names.begin(), names.end(), view) != names.end();
}

Charset charsetFor(const QByteArray &name)
{
    if (isOneOf(name, kUtf8Names))
        return Charset::utf8;
    if (isOneOf(name, kAsciiNames))
        return Charset::ascii;
    // Lookup is exact on the lower-cased, unquoted value, so "utf8" without a hyphen is not in
    // kUtf8Names and falls to Latin-1.
    return Charset::latin1; // the registered Latin-1 names and everything unknown
}

} // namespace

QByteArray charsetOfContentType(const QByteArray &contentType)
{
    const QList<QByteArray> parts = contentType.split(';');
    // The first part is the media type itself.
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray parameter = parts[i].trimmed();
        const qsizetype equals = parameter.indexOf('=');
        // Example: in text/html; Charset = "UTF-8" the key Charset lower-cases to charset, and the
        // value "UTF-8" loses its quotes and becomes utf-8; the first charset parameter found
        // wins.
        if (equals < 0 || parameter.left(equals).trimmed().toLower() != "charset")
            continue;
        QByteArray value = parameter.mid(equals + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2).trimmed();
        return value.toLower();
    }
    return {};
}

std::optional<QString> decodeHttpBody(const QByteArray &body, const QByteArray &contentType)
{
    switch (charsetFor(charsetOfContentType(contentType))) {
    case Charset::utf8: {
        // Stateless: a sequence cut off at the end is an error, not pending input.
        QStringDecoder decoder(QStringDecoder::Utf8, QStringConverter::Flag::Stateless);
        QString text = decoder.decode(body);
        if (decoder.hasError())
            return std::nullopt;
        return text;
    }
    case Charset::ascii:
        // Latin-1 maps each byte to the code point of the same value, so once every byte is at
        // most 0x7F, that conversion yields the ASCII text.
        if (std::any_of(body.begin(), body.end(),
                        [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
            return std::nullopt;
        return QString::fromLatin1(body);
    case Charset::latin1:
        break;
    }
    return QString::fromLatin1(body);
}

} // namespace tavlin
