#pragma once

#include <QByteArray>
#include <QString>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace tavlin
{

using Json = nlohmann::ordered_json;

// A message that is not what the wire format allows. what() is "FormatException: <message>".
class FormatException : public std::exception
{
public:
    explicit FormatException(QString message);

    const QString &message() const { return m_message; }
    const char *what() const noexcept override { return m_what.c_str(); }

private:
    QString m_message;
    std::string m_what;
};

// Turns a message received from the sync service into a map with text keys, and a map into the
// bytes of one binary message.
class MsgpackMessageEncoder
{
public:
    // One MessagePack map; every key of every nested map becomes its text form (1 -> "1").
    // Throws FormatException when the bytes hold something else or are not MessagePack.
    Json decode(const QByteArray &bytes) const;
    Json decode(const std::vector<std::uint8_t> &bytes) const;
    // A text message is never valid: throws "Expected binary data, got String".
    Json decode(const QString &text) const;

    QByteArray encode(const Json &map) const;

    // The name of a value's kind as written in messages and logs: "Map", "List", "String",
    // "int", "double", "bool", "Null", "Uint8List".
    static QString kindOf(const Json &value);
    // A value as text: texts as they are, everything else in its JSON form.
    static QString textForm(const Json &value);

private:
    Json decodeBytes(const char *data, std::size_t size) const;
};

} // namespace tavlin
