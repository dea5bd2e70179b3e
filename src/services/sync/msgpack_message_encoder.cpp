/*
 * Converts between MessagePack bytes and nlohmann ordered JSON for the sync connection. Both byte
 * overloads of decode go through decodeBytes: msgpack-c unpacks one value, anything but a map is
 * rejected with FormatException, and toJson copies the object tree into Json. encode is a direct
 * to_msgpack of the value. kindOfObject and kindOf use the same labels for msgpack objects and
 * Json values, so error texts and log lines read alike on both sides.
 */
#include "services/sync/msgpack_message_encoder.h"

#include <msgpack.hpp>

namespace tavlin
{

namespace
{

// Gives the label in the "Expected Map, got ..." error. Both integer signs give "int", and both
// BIN and EXT give "Uint8List", the same labels kindOf gives the decoded values.
QString kindOfObject(const msgpack::object &o)
{
    switch (o.type) {
    case msgpack::type::NIL:
        return QStringLiteral("Null");
    case msgpack::type::BOOLEAN:
        return QStringLiteral("bool");
    case msgpack::type::POSITIVE_INTEGER:
    case msgpack::type::NEGATIVE_INTEGER:
        return QStringLiteral("int");
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
        return QStringLiteral("double");
    case msgpack::type::STR:
        return QStringLiteral("String");
    case msgpack::type::BIN:
    case msgpack::type::EXT:
        return QStringLiteral("Uint8List");
    case msgpack::type::ARRAY:
        return QStringLiteral("List");
    case msgpack::type::MAP:
        return QStringLiteral("Map");
    }
    return QStringLiteral("Object");
}

// Declared ahead because keyText and toJson call each other for keys that are not text.
Json toJson(const msgpack::object &o);

// The text form of a map key: texts stay, numbers and the rest take their JSON form.
std::string keyText(const msgpack::object &key)
{
    if (key.type == msgpack::type::STR)
        return std::string(key.via.str.ptr, key.via.str.size);
    // A non-text key is converted and dumped, so integer key 1 becomes "1", true becomes "true"
    // and a list key becomes its JSON text. When two keys have the same text form, the later one
    // overwrites the earlier in the map.
    return toJson(key).dump();
}

Json toJson(const msgpack::object &o)
{
    switch (o.type) {
    case msgpack::type::NIL:
        return nullptr;
    case msgpack::type::BOOLEAN:
        return o.via.boolean;
    case msgpack::type::POSITIVE_INTEGER:
        // Positive integers are read as unsigned 64-bit so values above the signed range stay
        // exact; only negative ones go through i64.
        return o.via.u64;
    case msgpack::type::NEGATIVE_INTEGER:
        return o.via.i64;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
        return o.via.f64;
    case msgpack::type::STR:
        return std::string(o.via.str.ptr, o.via.str.size);
    case msgpack::type::BIN: {
        const auto *p = reinterpret_cast<const std::uint8_t *>(o.via.bin.ptr);
        return Json::binary(std::vector<std::uint8_t>(p, p + o.via.bin.size));
    }
    case msgpack::type::EXT: {
        // In msgpack-c an ext's size counts its type byte and data() starts after it, so size - 1
        // bytes are copied. The type byte becomes the binary subtype, which lets encode write the
        // value back as the same ext.
        const auto *p = reinterpret_cast<const std::uint8_t *>(o.via.ext.data());
        return Json::binary(std::vector<std::uint8_t>(p, p + o.via.ext.size - 1),
                            static_cast<std::uint8_t>(o.via.ext.type()));
    }
    case msgpack::type::ARRAY: {
        Json list = Json::array();
        for (std::uint32_t i = 0; i < o.via.array.size; ++i)
            list.push_back(toJson(o.via.array.ptr[i]));
        return list;
    }
    case msgpack::type::MAP: {
        Json map = Json::object();
        for (std::uint32_t i = 0; i < o.via.map.size; ++i) {
            const auto &kv = o.via.map.ptr[i];
            map[keyText(kv.key)] = toJson(kv.val);
        }
        return map;
    }
    }
    // Only reached for a type value outside the listed ones, which then becomes null.
    return nullptr;
}

} // namespace

FormatException::FormatException(QString message)
    : m_message(std::move(message)),
      m_what(QStringLiteral("FormatException: %1").arg(m_message).toStdString())
{
}

Json MsgpackMessageEncoder::decode(const QByteArray &bytes) const
{
    return decodeBytes(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

Json MsgpackMessageEncoder::decode(const std::vector<std::uint8_t> &bytes) const
{
    return decodeBytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

Json MsgpackMessageEncoder::decode(const QString &) const
{
    throw FormatException(QStringLiteral("Expected binary data, got String"));
}

Json MsgpackMessageEncoder::decodeBytes(const char *data, std::size_t size) const
{
    // The handle owns the memory that the unpacked object points into. It must stay alive until
    // toJson has copied everything out.
    msgpack::object_handle handle;
    try {
        handle = msgpack::unpack(data, size);
    } catch (const std::exception &e) {
        // Malformed or truncated input makes msgpack::unpack throw. Its text is wrapped, so
        // callers catch a FormatException rather than a msgpack-c error.
        throw FormatException(QStringLiteral("Invalid MessagePack data: %1").arg(e.what()));
    }
    const msgpack::object &value = handle.get();
    // Only a map is accepted at the top level: the bytes of a list give "Expected Map, got List".
    if (value.type != msgpack::type::MAP)
        throw FormatException(QStringLiteral("Expected Map, got %1").arg(kindOfObject(value)));
    return toJson(value);
}

QByteArray MsgpackMessageEncoder::encode(const Json &map) const
{
    // Binary values go out as MessagePack bin, or as ext when they carry a subtype.
    const std::vector<std::uint8_t> bytes = Json::to_msgpack(map);
    return QByteArray(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

QString MsgpackMessageEncoder::kindOf(const Json &value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return QStringLiteral("Null");
    case Json::value_t::object:
        return QStringLiteral("Map");
    case Json::value_t::array:
        return QStringLiteral("List");
    case Json::value_t::string:
        return QStringLiteral("String");
    case Json::value_t::boolean:
        return QStringLiteral("bool");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
        return QStringLiteral("int");
    case Json::value_t::number_float:
        return QStringLiteral("double");
    case Json::value_t::binary:
        return QStringLiteral("Uint8List");
    // A discarded value has no label of its own and falls through to "Object".
    case Json::value_t::discarded:
        break;
    }
    return QStringLiteral("Object");
}

QString MsgpackMessageEncoder::textForm(const Json &value)
{
    if (value.is_string())
        return QString::fromStdString(value.get<std::string>());
    // Indent -1 gives the compact one-line form. The replace handler substitutes invalid UTF-8
    // instead of throwing, so logging a reply with broken text does not fail.
    return QString::fromStdString(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

} // namespace tavlin
