#pragma once

#include "request_error.h"

#include <QByteArray>

#include <optional>
#include <string>

namespace tavlin::server
{

// What could be read from one binary WebSocket message.
struct DecodedFrame {
    std::optional<qint64> msgId; // the top-level `msg_id` when the message is a map holding one
    std::optional<Json> frame;   // the map, when the whole message could be read
    std::string error;           // why it could not, otherwise empty
};

inline constexpr int kMaxFrameDepth = 32;

// Reads one MessagePack map. Checks the bytes' structure without recursion or allocation
// first (so hostile length headers and deep nesting cost nothing), then converts the map; text
// must be UTF-8, map keys text, and binary or extension values are refused.
DecodedFrame decodeFrame(const QByteArray &bytes);

QByteArray encodeFrame(const Json &frame);

} // namespace tavlin::server
