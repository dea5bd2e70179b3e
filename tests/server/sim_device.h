#pragma once

#include "record_kind.h"
#include "sync_test_client.h"

#include <array>
#include <map>

namespace tavlin::test
{

// A device as the app behaves towards the sync service: it pushes each local change, sends all
// its records in a full sync and merges the reply the app's way (the server's values win, a
// merged record's time becomes the device's now, references resolved against what the device
// holds: a group's parent only among the groups it held before the merge).
class SimDevice
{
public:
    using Kind = server::RecordKind;

    SimDevice(ServerFixture &fixture, std::unique_ptr<SyncTestClient> client);

    SyncTestClient &client() { return *m_client; }

    struct Local {
        Json fields;
        std::string updatedAt;
    };
    std::array<std::map<std::string, Local>, 4> records;
    Json lastSyncAt; // nil until the first full sync
    int fullSyncs = 0;

    void create(Kind kind, const std::string &syncId, const Json &fields);
    void update(Kind kind, const std::string &syncId, const Json &changes);
    void remove(Kind kind, const std::string &syncId);

    Reply subscribe();
    Reply fullSync();
    // Answers every event received so far with one full sync each, as the app does; gives how
    // many ran.
    int answerEvents();

    // The records' fields by kind and sync id, for comparing devices (key order ignored).
    nlohmann::json snapshot() const;
    const Local *find(Kind kind, const std::string &syncId) const;

private:
    std::map<std::string, Local> &of(Kind kind) { return records[server::kindIndex(kind)]; }
    void applyServerState(const Json &data);
    Json payload() const;

    ServerFixture &m_fixture;
    std::unique_ptr<SyncTestClient> m_client;
};

} // namespace tavlin::test
