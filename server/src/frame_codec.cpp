/*
 * Converts binary WebSocket messages between MessagePack and Json. decodeFrame first runs
 * checkStructure, a flat walk over the raw bytes that checks every header and length against the
 * bytes that remain and bounds the nesting. Only after that does msgpack unpack the bytes into an
 * object tree. toJson then converts the tree, requiring UTF-8 text and text map keys and refusing
 * binary and extension values. findMsgId reads the tree before conversion, so a message refused
 * later still reports its id. encodeFrame goes the other way through the Json library's
 * MessagePack writer.
 */
#include "frame_codec.h"

#include <msgpack.hpp>

#include <limits>
#include <vector>

namespace tavlin::server
{

namespace
{

// Thrown only inside toJson. This lets decodeFrame report conversion refusals as they are and
// prefix msgpack's own exceptions.
class FrameError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Reads the given number of bytes as one number, most significant byte first, which is how
// MessagePack stores lengths: {0x01, 0x00} gives 256. The caller has already checked that the
// bytes exist.
uint64_t readBigEndian(const uint8_t *p, int bytes)
{
    uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | p[i];
    return value;
}

// Walks the encoding once: every header, every length against the bytes that remain, the depth
// of nesting, and nothing after the one value. Gives an error text, or empty when well formed.
std::string checkStructure(const uint8_t *data, size_t size)
{
    // A stack of counters. The bottom 1 stands for the single top-level value. Each array or map
    // pushes the number of values it holds, and a counter that reaches zero is popped at the next
    // step, which closes that level.
    std::vector<uint64_t> pending{1}; // values still to read at each open level
    size_t pos = 0;
    // Written as count <= size - pos rather than pos + count <= size, so a huge length from a
    // header cannot overflow. pos never passes size, so the subtraction cannot wrap.
    auto need = [&](uint64_t count) { return count <= size - pos; };
    while (!pending.empty()) {
        if (pending.back() == 0) {
            pending.pop_back();
            continue;
        }
        --pending.back();
        if (!need(1))
            return "truncated MessagePack";
        const uint8_t tag = data[pos++];
        uint64_t skip = 0;     // payload bytes after the header
        uint64_t children = 0; // nested values that follow
        int lengthBytes = 0;   // size of a length field after the tag
        enum { plain, bytesLen, arrayLen, mapLen, extLen } shape = plain;

        // Tags with no payload: positive and negative fixint, nil, false and true.
        if (tag <= 0x7f || tag >= 0xe0 || tag == 0xc0 || tag == 0xc2 || tag == 0xc3) {
        } else if (tag >= 0x80 && tag <= 0x8f) {
            // A fixmap holds n key/value pairs, which is 2n values, so 0x82 gives 4 children.
            children = uint64_t(tag & 0x0f) * 2;
        } else if (tag >= 0x90 && tag <= 0x9f) {
            children = tag & 0x0f;
        } else if (tag >= 0xa0 && tag <= 0xbf) {
            // fixstr: the low five bits are the byte length, so 0xa3 skips 3 bytes.
            skip = tag & 0x1f;
        } else {
            switch (tag) {
            case 0xc4:
                lengthBytes = 1;
                shape = bytesLen;
                break;
            case 0xc5:
                lengthBytes = 2;
                shape = bytesLen;
                break;
            case 0xc6:
                lengthBytes = 4;
                shape = bytesLen;
                break;
            // ext 8/16/32: the length counts only the data bytes. One more byte holds the type,
            // hence the length + 1 below.
            case 0xc7:
                lengthBytes = 1;
                shape = extLen;
                break;
            case 0xc8:
                lengthBytes = 2;
                shape = extLen;
                break;
            case 0xc9:
                lengthBytes = 4;
                shape = extLen;
                break;
            case 0xca:
                skip = 4;
                break;
            case 0xcb:
                skip = 8;
                break;
            case 0xcc:
            case 0xd0:
                skip = 1;
                break;
            case 0xcd:
            case 0xd1:
                skip = 2;
                break;
            case 0xce:
            case 0xd2:
                skip = 4;
                break;
            case 0xcf:
            case 0xd3:
                skip = 8;
                break;
            // fixext 1/2/4/8/16: one type byte followed by 1, 2, 4, 8 or 16 data bytes.
            case 0xd4:
                skip = 2;
                break;
            case 0xd5:
                skip = 3;
                break;
            case 0xd6:
                skip = 5;
                break;
            case 0xd7:
                skip = 9;
                break;
            case 0xd8:
                skip = 17;
                break;
            case 0xd9:
                lengthBytes = 1;
                shape = bytesLen;
                break;
            case 0xda:
                lengthBytes = 2;
                shape = bytesLen;
                break;
            case 0xdb:
                lengthBytes = 4;
                shape = bytesLen;
                break;
            case 0xdc:
                lengthBytes = 2;
                shape = arrayLen;
                break;
            case 0xdd:
                lengthBytes = 4;
                shape = arrayLen;
                break;
            case 0xde:
                lengthBytes = 2;
                shape = mapLen;
                break;
            case 0xdf:
                lengthBytes = 4;
                shape = mapLen;
                break;
            // Every tag from 0xc0 to 0xdf is handled above except 0xc1, so 0xc1 is the only tag
            // that lands here.
            default:
                return "invalid MessagePack tag";
            }
        }
        if (lengthBytes > 0) {
            if (!need(lengthBytes))
                return "truncated MessagePack";
            const uint64_t length = readBigEndian(data + pos, lengthBytes);
            pos += lengthBytes;
            switch (shape) {
            case bytesLen:
                skip = length;
                break;
            case extLen:
                // For example, ext 8 (0xc7) with length 5 skips 6 bytes.
                skip = length + 1;
                break;
            case arrayLen:
                children = length;
                break;
            case mapLen:
                // Done in 64 bits, so a 4-byte count of 0xffffffff pairs doubles without overflow;
                // need() then refuses it.
                children = length * 2;
                break;
            case plain:
                break;
            }
        }
        if (!need(skip))
            return "truncated MessagePack";
        pos += skip;
        if (children > 0) {
            // Each child takes at least one byte. A header that claims more children than there
            // are bytes left is refused before any walk, so a few bytes cannot declare billions of
            // elements.
            if (!need(children)) // every value takes at least one byte
                return "truncated MessagePack";
            // The stack holds the bottom entry plus one entry per enclosing container, and
            // exhausted entries stay until the next step. With kMaxFrameDepth at 32, up to 32
            // nested containers pass and the 33rd is refused.
            if (pending.size() > size_t(kMaxFrameDepth))
                return "nested too deeply";
            pending.push_back(children);
        }
    }
    // Any byte left after the single top-level value is refused, so two values concatenated in one
    // message fail.
    if (pos != size)
        return "bytes after the MessagePack value";
    return {};
}

// Strict UTF-8 check. Lead bytes 0x80 to 0xc1 and 0xf5 upward are refused outright, and every
// continuation byte must have the form 10xxxxxx. Overlong forms, surrogates D800 to DFFF and code
// points above 10FFFF are refused as well.
bool validUtf8(const char *text, size_t size)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < size) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        uint32_t cp = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // Refuses a sequence that has fewer than `extra` bytes after its lead byte. It is written
        // as a subtraction because i < size.
        if (size - i <= size_t(extra))
            return false;
        for (int k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Two-byte overlongs never reach this test, because lead bytes 0xc0 and 0xc1 are refused
        // above. So only the three- and four-byte minimums are checked: E0 80 80 decodes to 0 and
        // is refused, and F4 90 80 80 goes past 10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

Json toJson(const msgpack::object &o)
{
    switch (o.type) {
    case msgpack::type::NIL:
        return nullptr;
    case msgpack::type::BOOLEAN:
        return o.via.boolean;
    // Unsigned integers stay unsigned in Json, so values above the int64 range keep their value
    // here. conform in record_kind.cpp narrows them for known integer fields.
    case msgpack::type::POSITIVE_INTEGER:
        return o.via.u64;
    case msgpack::type::NEGATIVE_INTEGER:
        return o.via.i64;
    case msgpack::type::FLOAT32:
    case msgpack::type::FLOAT64:
        // msgpack hands both float widths over as f64.
        return o.via.f64;
    case msgpack::type::STR:
        if (!validUtf8(o.via.str.ptr, o.via.str.size))
            throw FrameError("text is not valid UTF-8");
        return std::string(o.via.str.ptr, o.via.str.size);
    case msgpack::type::ARRAY: {
        Json array = Json::array();
        for (uint32_t i = 0; i < o.via.array.size; ++i)
            array.push_back(toJson(o.via.array.ptr[i]));
        return array;
    }
    case msgpack::type::MAP: {
        Json map = Json::object();
        for (uint32_t i = 0; i < o.via.map.size; ++i) {
            const auto &kv = o.via.map.ptr[i];
            // Json objects need string keys, so integer and other keys are refused rather than
            // converted.
            if (kv.key.type != msgpack::type::STR)
                throw FrameError("map keys must be text");
            if (!validUtf8(kv.key.via.str.ptr, kv.key.via.str.size))
                throw FrameError("text is not valid UTF-8");
            // When a key repeats, assignment overwrites the earlier value, so the last occurrence
            // wins.
            map[std::string(kv.key.via.str.ptr, kv.key.via.str.size)] = toJson(kv.val);
        }
        return map;
    }
    case msgpack::type::BIN:
        throw FrameError("binary values are not accepted");
    case msgpack::type::EXT:
        throw FrameError("extension values are not accepted");
    }
    // Reached only for a type value none of the cases above names.
    throw FrameError("unknown MessagePack value");
}

// Searches the unpacked tree directly, without toJson, so the id is found even when conversion
// later fails, for example on bad UTF-8.
std::optional<qint64> findMsgId(const msgpack::object &o)
{
    if (o.type != msgpack::type::MAP)
        return std::nullopt;
    for (uint32_t i = 0; i < o.via.map.size; ++i) {
        const auto &kv = o.via.map.ptr[i];
        if (kv.key.type != msgpack::type::STR ||
            std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) != "msg_id")
            continue;
        // A positive value above the qint64 range gives no id rather than a wrapped one. A msg_id
        // of any other type also gives none, and the first msg_id key found decides.
        if (kv.val.type == msgpack::type::POSITIVE_INTEGER &&
            kv.val.via.u64 <= uint64_t(std::numeric_limits<qint64>::max()))
            return static_cast<qint64>(kv.val.via.u64);
        if (kv.val.type == msgpack::type::NEGATIVE_INTEGER)
            return kv.val.via.i64;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

DecodedFrame decodeFrame(const QByteArray &bytes)
{
    DecodedFrame result;
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.constData());
    const size_t size = static_cast<size_t>(bytes.size());
    // An empty message is caught here and gets its own text rather than checkStructure's
    // "truncated MessagePack".
    if (size == 0) {
        result.error = "empty message";
        return result;
    }
    if (auto problem = checkStructure(data, size); !problem.empty()) {
        result.error = problem;
        return result;
    }
    try {
        // unpack builds the object tree. By this point the structure is known to be complete and
        // bounded, so each size it allocates for is backed by real bytes.
        msgpack::object_handle handle = msgpack::unpack(bytes.constData(), size);
        const msgpack::object &root = handle.get();
        // Read before the map check and before toJson. A non-map root simply gives no id, and a
        // map that toJson refuses still reports its id.
        result.msgId = findMsgId(root);
        if (root.type != msgpack::type::MAP) {
            result.error = "the message is not a map";
            return result;
        }
        result.frame = toJson(root);
    } catch (const FrameError &e) {
        result.error = e.what();
    } catch (const std::exception &e) {
        result.error = std::string("unreadable MessagePack: ") + e.what();
    }
    return result;
}

QByteArray encodeFrame(const Json &frame)
{
    // The encoded vector is then copied into the QByteArray that is returned.
    const std::vector<uint8_t> bytes = Json::to_msgpack(frame);
    return QByteArray(reinterpret_cast<const char *>(bytes.data()),
                      static_cast<qsizetype>(bytes.size()));
}

} // namespace tavlin::server
