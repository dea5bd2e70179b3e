#include "sync_engine.h"

#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <unordered_map>

namespace tavlin::server
{

namespace
{

struct DeviceRecord {
    RecordKind kind;
    std::string syncId;
    Json fields;
    std::optional<qint64> updatedAt; // order of the device's `updated_at`, none when unreadable
};

using RecordMaps = std::array<std::unordered_map<std::string, StoredRecord>, 4>;
using DeviceCopies = std::array<std::unordered_map<std::string, const Json *>, 4>;

// The change number a device last synchronised to, or none for "never" (or a text this server
// did not hand out).
std::optional<qint64> parseSince(const Json &value)
{
    if (value.is_null())
        return std::nullopt;
    if (value.is_number_unsigned())
        return static_cast<qint64>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
    if (value.is_number_integer())
        return std::nullopt;
    if (value.is_string()) {
        const auto &text = value.get_ref<const std::string &>();
        qint64 seq = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
        if (ec != std::errc() || end != text.data() + text.size() || seq < 0)
            return std::nullopt;
        return seq;
    }
    throw RequestError(ErrorCode::kBadRequest, "full_sync: last_sync_at must be text or nil");
}

Json payloadMap(const Json &payload, const char *action)
{
    if (payload.is_null())
        return Json::object();
    if (!payload.is_object())
        throw RequestError(ErrorCode::kBadRequest, std::string(action) + ": data must be a map");
    return payload;
}

// Whether the device's copy carries the stored version: every field it sent is equal, and it
// sent every field the app knows that the stored version has.
bool deviceHolds(const StoredRecord &stored, const Json &copy)
{
    for (auto it = copy.begin(); it != copy.end(); ++it) {
        auto s = stored.fields.find(it.key());
        if (s == stored.fields.end() || *s != it.value())
            return false;
    }
    for (const auto &rule : knownFields(stored.kind)) {
        const std::string key(rule.name);
        if (stored.fields.contains(key) && !copy.contains(key))
            return false;
    }
    return true;
}

StoredRecord newRecord(RecordKind kind, const std::string &syncId, Json fields)
{
    StoredRecord r;
    r.kind = kind;
    r.syncId = syncId;
    r.fields = std::move(fields);
    return r;
}

// Whether the record hangs from a deleted workspace (or, for an open tab, a deleted item). The
// devices' databases remove such records with their parent, so the server stores them deleted
// too instead of keeping orphans that no device can place.
template <typename IsDeleted>
bool parentDeleted(RecordKind kind, const Json &fields, IsDeleted isDeleted)
{
    auto refersToDeleted = [&](const char *key, RecordKind target) {
        auto it = fields.find(key);
        return it != fields.end() && it->is_string() &&
               isDeleted(target, it->template get_ref<const std::string &>());
    };
    if (kind == RecordKind::workspace)
        return false;
    if (refersToDeleted("workspace_sync_id", RecordKind::workspace))
        return true;
    return kind == RecordKind::openState && refersToDeleted("item_sync_id", RecordKind::item);
}

Json tombstone(const StoredRecord &r)
{
    Json record = Json::object();
    record["sync_id"] = r.syncId;
    record["updated_at"] = r.updatedAt;
    record["is_deleted"] = true;
    return record;
}

} // namespace

bool sameFields(const Json &a, const Json &b)
{
    if (a.size() != b.size())
        return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || *other != it.value())
            return false;
    }
    return true;
}

// Stores new versions: each takes the account's next change number and the server's time.
struct SyncEngine::Writer {
    Store &store;
    qint64 accountId;
    qint64 seq;
    std::string now;
    bool changed = false;

    void write(StoredRecord &record)
    {
        record.seq = ++seq;
        record.updatedAt = now;
        store.putRecord(accountId, record);
        changed = true;
    }
};

SyncEngine::SyncEngine(Store &store, const WallClock &clock) : m_store(store), m_clock(clock) {}

Json SyncEngine::checkStatus(qint64 accountId)
{
    const LiveCounts counts = m_store.liveCounts(accountId);
    Json data = Json::object();
    data["has_data"] = counts.workspaces + counts.groups + counts.items + counts.openStates > 0;
    data["workspace_count"] = counts.workspaces;
    data["group_count"] = counts.groups;
    data["item_count"] = counts.items;
    data["open_state_count"] = counts.openStates;
    return data;
}

// A deletion takes what the app's database removes with the record: a workspace's groups,
// items and open tabs, an item's open tabs.
void SyncEngine::markDeleted(Writer &writer, StoredRecord &record)
{
    record.deleted = true;
    writer.write(record);
    std::vector<std::pair<RecordKind, const char *>> dependents;
    if (record.kind == RecordKind::workspace) {
        dependents = {{RecordKind::group, "workspace_sync_id"},
                      {RecordKind::item, "workspace_sync_id"},
                      {RecordKind::openState, "workspace_sync_id"}};
    } else if (record.kind == RecordKind::item) {
        dependents = {{RecordKind::openState, "item_sync_id"}};
    }
    for (const auto &[kind, refKey] : dependents) {
        for (auto &dependent :
             m_store.liveRecordsReferencing(writer.accountId, kind, refKey, record.syncId)) {
            markDeleted(writer, dependent);
        }
    }
}

SyncOutcome SyncEngine::pushChange(qint64 accountId, const Json &rawPayload)
{
    const Json payload = payloadMap(rawPayload, "push_change");
    const auto entity = payload.find("entity_type");
    if (entity == payload.end() || !entity->is_string())
        throw RequestError(ErrorCode::kBadRequest, "push_change: entity_type must be text");
    const auto kind = kindFromEntity(entity->get_ref<const std::string &>());
    if (!kind)
        throw RequestError(ErrorCode::kBadRequest, "push_change: unknown entity_type \"" +
                                                       entity->get_ref<const std::string &>() +
                                                       "\"");
    const std::string syncId =
        checkSyncId(payload.contains("sync_id") ? payload["sync_id"] : Json(), "push_change");
    const auto actionIt = payload.find("action");
    const std::string action =
        actionIt != payload.end() && actionIt->is_string() ? actionIt->get<std::string>() : "";
    if (action != "create" && action != "update" && action != "delete")
        throw RequestError(ErrorCode::kBadRequest,
                           "push_change: action must be create, update or delete");
    const auto dataIt = payload.find("data");
    const Json fields = sanitizeFields(
        *kind, dataIt == payload.end() || dataIt->is_null() ? Json::object() : *dataIt,
        "push_change data");

    SQLite::Transaction transaction(m_store.database());
    Writer writer{m_store, accountId, m_store.lastSeq(accountId), m_clock.stamp()};
    auto record = m_store.record(accountId, *kind, syncId);
    bool accepted = true;
    if (action == "delete") {
        if (!record) {
            // Unknown here: keep the deletion, so that a device's older copy cannot bring it in.
            StoredRecord r = newRecord(*kind, syncId, Json::object());
            r.deleted = true;
            writer.write(r);
        } else if (!record->deleted) {
            markDeleted(writer, *record);
        }
    } else if (record && record->deleted) {
        accepted = false; // deleted records stay deleted
    } else {
        StoredRecord r = record ? *record : newRecord(*kind, syncId, Json::object());
        Json merged = r.fields;
        for (auto it = fields.begin(); it != fields.end(); ++it)
            merged[it.key()] = it.value();
        if (!record || !sameFields(merged, r.fields)) {
            r.fields = std::move(merged);
            const bool orphan = parentDeleted(*kind, r.fields, [&](RecordKind k, const auto &id) {
                auto parent = m_store.record(accountId, k, id);
                return parent && parent->deleted;
            });
            if (orphan) {
                markDeleted(writer, r);
                accepted = false;
            } else {
                writer.write(r);
            }
        }
    }
    if (writer.changed)
        m_store.setLastSeq(accountId, writer.seq);
    transaction.commit();

    SyncOutcome outcome;
    outcome.data["accepted"] = accepted;
    outcome.changed = writer.changed;
    return outcome;
}

SyncOutcome SyncEngine::fullSync(qint64 accountId, const Json &rawPayload)
{
    const Json payload = payloadMap(rawPayload, "full_sync");
    // The change number the device last synchronised to; -1 when it never did.
    qint64 since = parseSince(payload.contains("last_sync_at") ? payload["last_sync_at"] : Json())
                       .value_or(-1);

    std::vector<DeviceRecord> device;
    for (auto kind : kAllKinds) {
        const std::string key(listKey(kind));
        auto list = payload.find(key);
        if (list == payload.end() || list->is_null())
            continue;
        if (!list->is_array())
            throw RequestError(ErrorCode::kBadRequest, "full_sync: " + key + " must be a list");
        for (size_t i = 0; i < list->size(); ++i) {
            const Json &element = (*list)[i];
            const std::string where = key + "[" + std::to_string(i) + "]";
            if (!element.is_object())
                throw RequestError(ErrorCode::kBadRequest, where + " must be a map");
            DeviceRecord d{
                kind, checkSyncId(element.contains("sync_id") ? element["sync_id"] : Json(), where),
                sanitizeFields(kind, element, where), std::nullopt};
            auto updated = element.find("updated_at");
            if (updated != element.end() && updated->is_string())
                d.updatedAt = m_clock.order(updated->get_ref<const std::string &>());
            device.push_back(std::move(d));
        }
    }

    SQLite::Transaction transaction(m_store.database());
    Writer writer{m_store, accountId, m_store.lastSeq(accountId), m_clock.stamp()};
    if (since > writer.seq)
        since = -1; // a number this account never reached: treat the device as new

    RecordMaps stored;
    for (auto &r : m_store.records(accountId)) {
        auto &map = stored[kindIndex(r.kind)];
        std::string id = r.syncId;
        map.emplace(std::move(id), std::move(r));
    }
    auto isDeleted = [&](RecordKind kind, const std::string &syncId) {
        const auto &map = stored[kindIndex(kind)];
        auto it = map.find(syncId);
        return it != map.end() && it->second.deleted;
    };
    auto isLiveGroup = [&](const std::string &syncId) {
        const auto &groups = stored[kindIndex(RecordKind::group)];
        auto it = groups.find(syncId);
        return it != groups.end() && !it->second.deleted;
    };

    DeviceCopies copies;
    for (const DeviceRecord &d : device) {
        auto &map = stored[kindIndex(d.kind)];
        copies[kindIndex(d.kind)][d.syncId] = &d.fields;
        auto it = map.find(d.syncId);
        if (it == map.end()) {
            StoredRecord r = newRecord(d.kind, d.syncId, d.fields);
            r.deleted = parentDeleted(d.kind, r.fields, isDeleted);
            writer.write(r);
            map.emplace(d.syncId, std::move(r));
            continue;
        }
        StoredRecord &r = it->second;
        if (r.deleted)
            continue; // stays deleted; the reply tells the device

        const auto storedOrder = m_clock.order(r.updatedAt);
        const bool deviceNewer = d.updatedAt && (!storedOrder || *d.updatedAt > *storedOrder);
        Json merged = r.fields;
        if (deviceNewer) {
            for (auto f = d.fields.begin(); f != d.fields.end(); ++f)
                merged[f.key()] = f.value();
            // A device that has been sent this version and now holds it without its group
            // most likely could not place it yet (its merge puts a record whose group is new in
            // the same reply at the top level). Keep the group; the reply puts the record back.
            const auto ref = groupReference(d.kind);
            if (ref && since >= 0 && r.seq <= since) {
                const std::string refKey(*ref);
                auto was = r.fields.find(refKey);
                if (was != r.fields.end() && was->is_string() && merged[refKey].is_null() &&
                    isLiveGroup(was->get<std::string>()))
                    merged[refKey] = *was;
            }
        } else {
            // The server's version stays; fields it lacks are taken from the device.
            for (auto f = d.fields.begin(); f != d.fields.end(); ++f) {
                if (!merged.contains(f.key()))
                    merged[f.key()] = f.value();
            }
        }
        if (!sameFields(merged, r.fields)) {
            r.fields = std::move(merged);
            r.deleted = parentDeleted(d.kind, r.fields, isDeleted);
            writer.write(r);
        }
    }

    // The reply: everything changed since the device's last sync, and every record the device
    // sent whose stored version differs from its copy (its copy lost, or it is deleted here).
    Json data = Json::object();
    for (auto kind : kAllKinds) {
        std::vector<const StoredRecord *> chosen;
        const auto &deviceCopies = copies[kindIndex(kind)];
        for (const auto &[syncId, r] : stored[kindIndex(kind)]) {
            auto copy = deviceCopies.find(syncId);
            const bool sent = copy != deviceCopies.end();
            const bool changedSince = since >= 0 && r.seq > since;
            if (r.deleted) {
                if (sent || changedSince)
                    chosen.push_back(&r);
            } else if (sent ? !deviceHolds(r, *copy->second) : (since < 0 || changedSince)) {
                chosen.push_back(&r);
            }
        }
        std::sort(chosen.begin(), chosen.end(),
                  [](const StoredRecord *a, const StoredRecord *b) { return a->seq < b->seq; });
        Json list = Json::array();
        for (const StoredRecord *r : chosen) {
            list.push_back(r->deleted
                               ? tombstone(*r)
                               : wireRecord(kind, r->syncId, r->fields, r->updatedAt, false));
        }
        data[std::string(listKey(kind))] = std::move(list);
    }
    if (writer.changed)
        m_store.setLastSeq(accountId, writer.seq);
    transaction.commit();

    data["sync_timestamp"] = std::to_string(writer.seq);
    return {std::move(data), writer.changed};
}

} // namespace tavlin::server
