#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace tavlin
{

// The charset parameter of a Content-Type header value, lower case and unquoted; empty when
// there is none.
QByteArray charsetOfContentType(const QByteArray &contentType);

// The text of an HTTP body in the character set named by its Content-Type header.
// UTF-8, ISO-8859-1 and US-ASCII are known under their registered names and aliases; without a
// charset parameter, or with one not known here, the body is read as ISO-8859-1.
// Gives none when the bytes are not valid in the named set (malformed UTF-8, a byte above 127
// in US-ASCII). A UTF-8 byte order mark at the start is dropped.
std::optional<QString> decodeHttpBody(const QByteArray &body, const QByteArray &contentType);

} // namespace tavlin
