#pragma once

#include "request_error.h"
#include "store.h"
#include "wall_clock.h"

namespace tavlin::server
{

// The reply data of a sync request and whether it changed stored data (others are then told).
struct SyncOutcome {
    Json data = Json::object();
    bool changed = false;
};

// The sync requests of one account: status check, single-change push and full sync with the
// server's side of the merge. Each request runs in one transaction. Throws RequestError for
// payloads of the wrong shape, before anything is written.
class SyncEngine
{
public:
    SyncEngine(Store &store, const WallClock &clock);

    Json checkStatus(qint64 accountId);
    SyncOutcome pushChange(qint64 accountId, const Json &payload);
    SyncOutcome fullSync(qint64 accountId, const Json &payload);

private:
    struct Writer;
    void markDeleted(Writer &writer, StoredRecord &record);

    Store &m_store;
    const WallClock &m_clock;
};

// True when both hold the same keys with equal values, whatever their order.
bool sameFields(const Json &a, const Json &b);

} // namespace tavlin::server
