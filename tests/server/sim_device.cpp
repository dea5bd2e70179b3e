/*
 * Simulates one app device for sync-service tests. It keeps the device's records in one map per
 * kind and pushes each local create, update or delete as a push_change call. In a full sync it
 * sends every record and merges the server's reply. fullSync builds the payload, sends it, passes
 * the reply data to applyServerState, and only then adopts the reply's sync_timestamp. The merge
 * walks workspaces, groups, items and open states in that order, so each kind's references are
 * checked against records already merged in this pass. answerEvents drains the client's event
 * queue with one full sync per event.
 */
#include "sim_device.h"

#include <set>
#include <stdexcept>

namespace tavlin::test
{

namespace
{

using server::RecordKind;

// Reference keys whose target must exist locally when sent; others are sent as nil.
std::vector<std::pair<std::string, RecordKind>> references(RecordKind kind)
{
    // Each pair names a reference key and the kind its id must name. payload nils that key only
    // when it holds a string that isn't among the local records of that kind.
    switch (kind) {
    case RecordKind::workspace:
        return {};
    case RecordKind::group:
        return {{"workspace_sync_id", RecordKind::workspace},
                {"parent_group_sync_id", RecordKind::group}};
    case RecordKind::item:
        return {{"workspace_sync_id", RecordKind::workspace}, {"group_sync_id", RecordKind::group}};
    case RecordKind::openState:
        return {{"item_sync_id", RecordKind::item}, {"workspace_sync_id", RecordKind::workspace}};
    }
    return {};
}

} // namespace

SimDevice::SimDevice(ServerFixture &fixture, std::unique_ptr<SyncTestClient> client)
    : m_fixture(fixture), m_client(std::move(client))
{
}

void SimDevice::create(Kind kind, const std::string &syncId, const Json &fields)
{
    // The local copy is stored before the push, so a failed push throws with the record already
    // held. Its time comes from the fixture.
    of(kind)[syncId] = Local{fields, m_fixture.at(0)};
    Json push{{"entity_type", std::string(server::entityName(kind))},
              {"sync_id", syncId},
              {"action", "create"},
              {"data", fields}};
    if (!m_client->sync("push_change", push).ok())
        throw std::runtime_error("push failed");
}

void SimDevice::update(Kind kind, const std::string &syncId, const Json &changes)
{
    // at throws std::out_of_range for an id that isn't held, so an update needs an earlier create
    // or merge. Only the changed keys are merged over the stored fields, and only they are pushed.
    Local &local = of(kind).at(syncId);
    for (auto it = changes.begin(); it != changes.end(); ++it)
        local.fields[it.key()] = it.value();
    local.updatedAt = m_fixture.at(0);
    Json push{{"entity_type", std::string(server::entityName(kind))},
              {"sync_id", syncId},
              {"action", "update"},
              {"data", changes}};
    if (!m_client->sync("push_change", push).ok())
        throw std::runtime_error("push failed");
}

void SimDevice::remove(Kind kind, const std::string &syncId)
{
    // Erasing an absent id does nothing, but the delete is still pushed. Nothing cascades locally
    // here, unlike a delete arriving in applyServerState.
    of(kind).erase(syncId);
    Json push{{"entity_type", std::string(server::entityName(kind))},
              {"sync_id", syncId},
              {"action", "delete"},
              {"data", Json::object()}};
    if (!m_client->sync("push_change", push).ok())
        throw std::runtime_error("push failed");
}

Reply SimDevice::subscribe()
{
    return m_client->sync("subscribe");
}

Json SimDevice::payload() const
{
    Json data = Json::object();
    // Stays nil until a full sync returns a string sync_timestamp.
    data["last_sync_at"] = lastSyncAt;
    for (auto kind : server::kAllKinds) {
        Json list = Json::array();
        for (const auto &[syncId, local] : records[server::kindIndex(kind)]) {
            Json record{{"sync_id", syncId}};
            for (auto it = local.fields.begin(); it != local.fields.end(); ++it)
                record[it.key()] = it.value();
            for (const auto &[key, target] : references(kind)) {
                // Only a string reference to a missing local target is nilled. For example, an
                // item with group_sync_id "g1" goes out with nil when no group g1 is held. A nil
                // or absent key is left as it is.
                if (record.contains(key) && record[key].is_string() &&
                    !records[server::kindIndex(target)].count(record[key].get<std::string>()))
                    record[key] = nullptr;
            }
            // Written after the fields, so a stored updated_at field is overwritten by the local
            // time.
            record["updated_at"] = local.updatedAt;
            list.push_back(record);
        }
        data[std::string(server::listKey(kind))] = list;
    }
    return data;
}

Reply SimDevice::fullSync()
{
    // Counted before sending, so failed syncs are counted too.
    ++fullSyncs;
    Reply reply = m_client->sync("full_sync", payload());
    // On failure nothing is merged and lastSyncAt keeps its value.
    if (!reply.ok())
        return reply;
    const Json data = reply.data();
    applyServerState(data);
    // A reply without a string timestamp keeps the previous lastSyncAt.
    if (data.contains("sync_timestamp") && data["sync_timestamp"].is_string())
        lastSyncAt = data["sync_timestamp"];
    return reply;
}

void SimDevice::applyServerState(const Json &data)
{
    const std::string now = m_fixture.at(0);
    // Taken before any merging, so a group whose parent arrives in the same reply gets a nil
    // parent, even when that parent is merged earlier in the loop.
    std::set<std::string> groupsBefore;
    for (const auto &[syncId, local] : of(Kind::group))
        groupsBefore.insert(syncId);

    auto list = [&](Kind kind) {
        const std::string key(server::listKey(kind));
        return data.contains(key) ? data[key] : Json::array();
    };
    auto resolves = [&](Kind kind, const Json &value) {
        return value.is_string() && of(kind).count(value.get<std::string>());
    };
    auto apply = [&](Kind kind, const Json &record) {
        // operator[] creates the record if it is absent. Only fields listed by knownFields are
        // copied; other reply keys are dropped, and fields the reply omits keep their local
        // values.
        Local &local = of(kind)[record["sync_id"].get<std::string>()];
        for (const auto &rule : server::knownFields(kind)) {
            const std::string key(rule.name);
            if (record.contains(key))
                local.fields[key] = record[key];
        }
        local.updatedAt = now;
        return &local;
    };
    // Deleting a record takes what the app's foreign keys take with it.
    auto eraseWhere = [&](Kind kind, const char *key, const std::string &syncId) {
        auto &map = of(kind);
        for (auto it = map.begin(); it != map.end();) {
            // Records without the key read as nil and are kept.
            if (it->second.fields.value(key, Json()) == Json(syncId))
                it = map.erase(it);
            else
                ++it;
        }
    };

    for (const Json &w : list(Kind::workspace)) {
        const std::string id = w["sync_id"];
        if (w.value("is_deleted", false)) {
            // Cascades only if the workspace was held; a delete for an unknown id changes nothing.
            if (of(Kind::workspace).erase(id)) {
                eraseWhere(Kind::group, "workspace_sync_id", id);
                eraseWhere(Kind::item, "workspace_sync_id", id);
                eraseWhere(Kind::openState, "workspace_sync_id", id);
            }
            continue;
        }
        apply(Kind::workspace, w);
    }
    for (const Json &g : list(Kind::group)) {
        const std::string id = g["sync_id"];
        if (g.value("is_deleted", false)) {
            // A deleted group nils its items' group_sync_id instead of deleting those items.
            if (of(Kind::group).erase(id)) {
                for (auto &[itemId, item] : of(Kind::item)) {
                    if (item.fields.value("group_sync_id", Json()) == Json(id))
                        item.fields["group_sync_id"] = nullptr;
                }
            }
            continue;
        }
        // A group whose workspace isn't held, counting workspaces merged just above, is skipped
        // entirely rather than stored.
        if (!resolves(Kind::workspace, g.value("workspace_sync_id", Json())))
            continue;
        Local *local = apply(Kind::group, g);
        const Json parent = g.value("parent_group_sync_id", Json());
        // For example, parent "g1" merged earlier in this loop but absent before the merge is
        // still set to nil.
        if (!(parent.is_string() && groupsBefore.count(parent.get<std::string>())))
            local->fields["parent_group_sync_id"] = nullptr;
    }
    for (const Json &i : list(Kind::item)) {
        const std::string id = i["sync_id"];
        if (i.value("is_deleted", false)) {
            if (of(Kind::item).erase(id))
                eraseWhere(Kind::openState, "item_sync_id", id);
            continue;
        }
        if (!resolves(Kind::workspace, i.value("workspace_sync_id", Json())))
            continue;
        Local *local = apply(Kind::item, i);
        // Unlike a group's parent, an item's group resolves against the groups as they stand after
        // the group pass.
        if (!resolves(Kind::group, i.value("group_sync_id", Json())))
            local->fields["group_sync_id"] = nullptr;
    }
    for (const Json &t : list(Kind::openState)) {
        const std::string id = t["sync_id"];
        if (t.value("is_deleted", false)) {
            // An open-state delete has nothing to cascade.
            of(Kind::openState).erase(id);
            continue;
        }
        // An open state needs both its item and its workspace held; otherwise it is skipped rather
        // than stored with nil.
        if (!resolves(Kind::item, t.value("item_sync_id", Json())) ||
            !resolves(Kind::workspace, t.value("workspace_sync_id", Json())))
            continue;
        apply(Kind::openState, t);
    }
}

int SimDevice::answerEvents()
{
    int ran = 0;
    // The queue is checked again after each sync, so events queued in the meantime are answered
    // too.
    while (!m_client->events.isEmpty()) {
        m_client->events.removeFirst();
        fullSync();
        ++ran;
    }
    return ran;
}

nlohmann::json SimDevice::snapshot() const
{
    Json all = Json::object();
    for (auto kind : server::kAllKinds) {
        Json map = Json::object();
        for (const auto &[syncId, local] : records[server::kindIndex(kind)])
            map[syncId] = local.fields;
        all[std::string(server::listKey(kind))] = map;
    }
    // Serializing and reparsing yields a plain nlohmann::json, whose objects compare without
    // regard to insertion order.
    return nlohmann::json::parse(all.dump());
}

const SimDevice::Local *SimDevice::find(Kind kind, const std::string &syncId) const
{
    const auto &map = records[server::kindIndex(kind)];
    auto it = map.find(syncId);
    // The pointer stays valid until that record is erased from its map.
    return it == map.end() ? nullptr : &it->second;
}

} // namespace tavlin::test
