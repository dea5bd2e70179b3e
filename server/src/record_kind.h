#pragma once

#include "request_error.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavlin::server
{

// The four kinds of synchronised record. Records are keyed by (account, kind, sync_id).
enum class RecordKind { workspace, group, item, openState };

inline constexpr std::array<RecordKind, 4> kAllKinds{RecordKind::workspace, RecordKind::group,
                                                     RecordKind::item, RecordKind::openState};

enum class FieldType { text, nullableText, integer, boolean };

struct FieldRule {
    std::string_view name;
    FieldType type;
};

// "workspace", "group", "item", "open_state": the `entity_type` of a pushed change.
std::string_view entityName(RecordKind kind);
// "workspaces", "groups", "items", "open_states": the list keys of a full sync.
std::string_view listKey(RecordKind kind);
std::optional<RecordKind> kindFromEntity(std::string_view entity);
int kindIndex(RecordKind kind);

// The fields the app sends and reads for each kind, in the order it sends them. Their types are
// checked on the way in, so no device is ever handed a record its merge would choke on.
std::span<const FieldRule> knownFields(RecordKind kind);

// The reference to a group that the app's merge sets to none when it cannot resolve it yet
// (a group's parent, an item's group); none for the other kinds.
std::optional<std::string_view> groupReference(RecordKind kind);

inline constexpr size_t kMaxSyncIdLength = 128;

// Checks a sync identifier; throws RequestError naming `where`.
std::string checkSyncId(const Json &value, const std::string &where);

// A record's fields from what a device sent: drops the keys the server owns (`sync_id`,
// `updated_at`, `is_deleted`), checks the types of the known fields and that every other value
// is plain (text, number, boolean, nil). Throws RequestError naming `where`.
Json sanitizeFields(RecordKind kind, const Json &map, const std::string &where);

// The wire form of a stored record: `sync_id`, the fields (known ones first, in the app's
// order), `updated_at` and `is_deleted`.
Json wireRecord(RecordKind kind, const std::string &syncId, const Json &fields,
                const std::string &updatedAt, bool deleted);

} // namespace tavlin::server
