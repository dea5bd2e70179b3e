/*
 * Describes the four synced record kinds and the typed fields each one knows. It turns client maps
 * into stored fields and stored fields back into wire records. sanitizeFields drops server-owned
 * keys, type-checks known fields through conform, and lets unknown fields through only as plain
 * scalars. wireRecord writes sync_id, then the known fields in table order, then the unknown ones,
 * then updated_at and is_deleted. The field tables are constexpr arrays that knownFields exposes
 * as spans, which findRule searches one by one.
 */
#include "record_kind.h"

#include <limits>

namespace tavlin::server
{

namespace
{

constexpr FieldRule kWorkspaceFields[] = {
    {"name", FieldType::text},
    {"icon", FieldType::nullableText},
    {"sort_order", FieldType::integer},
};
constexpr FieldRule kGroupFields[] = {
    {"workspace_sync_id", FieldType::nullableText},
    {"parent_group_sync_id", FieldType::nullableText},
    {"name", FieldType::text},
    {"sort_order", FieldType::integer},
};
constexpr FieldRule kItemFields[] = {
    {"workspace_sync_id", FieldType::nullableText},
    {"group_sync_id", FieldType::nullableText},
    {"title", FieldType::text},
    {"url", FieldType::text},
    {"icon", FieldType::nullableText},
    {"sort_order", FieldType::integer},
    {"is_pinned", FieldType::boolean},
    {"is_title_custom", FieldType::boolean},
    {"notes", FieldType::text},
};
constexpr FieldRule kOpenStateFields[] = {
    {"item_sync_id", FieldType::nullableText},
    {"workspace_sync_id", FieldType::nullableText},
    {"mode", FieldType::text},
    {"sort_order", FieldType::integer},
    {"last_opened_at", FieldType::nullableText},
};

// The server sets these three keys in wireRecord. Client values for them are dropped silently
// rather than refused.
bool isServerOwned(std::string_view key)
{
    return key == "sync_id" || key == "updated_at" || key == "is_deleted";
}

// Wording for error messages such as "sort_order must be an integer".
const char *typeName(FieldType type)
{
    switch (type) {
    case FieldType::text:
        return "text";
    case FieldType::nullableText:
        return "text or nil";
    case FieldType::integer:
        return "an integer";
    case FieldType::boolean:
        return "a boolean";
    }
    return "?";
}

// The value to store, or none when it does not have the type.
std::optional<Json> conform(const Json &value, FieldType type)
{
    switch (type) {
    case FieldType::text:
        if (value.is_string())
            return value;
        return std::nullopt;
    case FieldType::nullableText:
        if (value.is_string() || value.is_null())
            return value;
        return std::nullopt;
    case FieldType::integer:
        // Positive integers decoded from MessagePack arrive unsigned and are narrowed to int64, so
        // stored integers have a single signed form. 2^63 does not fit and is refused.
        if (value.is_number_unsigned()) {
            if (value.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max()))
                return std::nullopt;
            return Json(static_cast<int64_t>(value.get<uint64_t>()));
        }
        if (value.is_number_integer())
            return value;
        return std::nullopt;
    case FieldType::boolean:
        if (value.is_boolean())
            return value;
        return std::nullopt;
    }
    return std::nullopt;
}

const FieldRule *findRule(RecordKind kind, std::string_view name)
{
    for (const auto &rule : knownFields(kind)) {
        if (rule.name == name)
            return &rule;
    }
    return nullptr;
}

} // namespace

std::string_view entityName(RecordKind kind)
{
    switch (kind) {
    case RecordKind::workspace:
        return "workspace";
    case RecordKind::group:
        return "group";
    case RecordKind::item:
        return "item";
    case RecordKind::openState:
        return "open_state";
    }
    return {};
}

std::string_view listKey(RecordKind kind)
{
    switch (kind) {
    case RecordKind::workspace:
        return "workspaces";
    case RecordKind::group:
        return "groups";
    case RecordKind::item:
        return "items";
    case RecordKind::openState:
        return "open_states";
    }
    return {};
}

// Linear search over kAllKinds by entity name. An unknown name gives none.
std::optional<RecordKind> kindFromEntity(std::string_view entity)
{
    for (auto kind : kAllKinds) {
        if (entityName(kind) == entity)
            return kind;
    }
    return std::nullopt;
}

// The enum's underlying value, in declaration order.
int kindIndex(RecordKind kind)
{
    return static_cast<int>(kind);
}

std::span<const FieldRule> knownFields(RecordKind kind)
{
    switch (kind) {
    case RecordKind::workspace:
        return kWorkspaceFields;
    case RecordKind::group:
        return kGroupFields;
    case RecordKind::item:
        return kItemFields;
    case RecordKind::openState:
        return kOpenStateFields;
    }
    return {};
}

// Names the field that refers to a group: a group points to its parent group, and an item to its
// group. Workspaces and open states have no such field.
std::optional<std::string_view> groupReference(RecordKind kind)
{
    if (kind == RecordKind::group)
        return "parent_group_sync_id";
    if (kind == RecordKind::item)
        return "group_sync_id";
    return std::nullopt;
}

std::string checkSyncId(const Json &value, const std::string &where)
{
    if (!value.is_string())
        throw RequestError(ErrorCode::kBadRequest, where + ": sync_id must be text");
    const auto &text = value.get_ref<const std::string &>();
    // Refuses an empty sync_id and one longer than kMaxSyncIdLength. A valid one is returned as a
    // copy.
    if (text.empty() || text.size() > kMaxSyncIdLength)
        throw RequestError(ErrorCode::kBadRequest,
                           where + ": sync_id must be 1 to 128 characters long");
    return text;
}

Json sanitizeFields(RecordKind kind, const Json &map, const std::string &where)
{
    if (!map.is_object())
        throw RequestError(ErrorCode::kBadRequest, where + " must be a map");
    Json fields = Json::object();
    for (auto it = map.begin(); it != map.end(); ++it) {
        const std::string &key = it.key();
        if (isServerOwned(key))
            continue;
        // A known field must pass conform for its type. The conformed value, possibly narrowed, is
        // what gets stored.
        if (const FieldRule *rule = findRule(kind, key)) {
            auto value = conform(it.value(), rule->type);
            if (!value)
                throw RequestError(ErrorCode::kBadRequest,
                                   where + ": " + key + " must be " + typeName(rule->type));
            fields[key] = std::move(*value);
        } else {
            const Json &value = it.value();
            // Unknown fields are kept, but only as scalars. Arrays and maps are refused, so stored
            // records stay flat.
            if (!(value.is_string() || value.is_number() || value.is_boolean() || value.is_null()))
                throw RequestError(ErrorCode::kBadRequest,
                                   where + ": " + key + " must be a plain value");
            fields[key] = value;
        }
    }
    return fields;
}

Json wireRecord(RecordKind kind, const std::string &syncId, const Json &fields,
                const std::string &updatedAt, bool deleted)
{
    Json record = Json::object();
    record["sync_id"] = syncId;
    // Known fields come first, in table order. A field missing from `fields` is left out rather
    // than written as null.
    for (const auto &rule : knownFields(kind)) {
        auto it = fields.find(rule.name);
        if (it != fields.end())
            record[std::string(rule.name)] = *it;
    }
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        if (!findRule(kind, it.key()))
            record[it.key()] = it.value();
    }
    // Set after the fields, so these server values override any key of the same name in fields.
    record["updated_at"] = updatedAt;
    record["is_deleted"] = deleted;
    return record;
}

} // namespace tavlin::server
