#pragma once

// The scriptable sync server answering as the sync service would: status checks, subscriptions,
// full syncs and pushes each with the reply the test sets.

#include "sync_fixture.h"

#include <QtTest/QTest>

#include <functional>
#include <memory>

namespace tavlin::test
{

class ScriptedService
{
public:
    ScriptedService()
    {
        server = std::make_unique<ScriptableSyncServer>();
        if (!server->listen())
            qFatal("cannot listen on 127.0.0.1");
        server->setResponder([this](const Json &frame) -> std::optional<Json> {
            if (!frame.contains("msg_id") || frame.value("service", Json()) == "ping")
                return std::nullopt;
            const std::string sub = subActionOf(frame);
            if (sub == "full_sync") {
                ++fullSyncs;
                if (fullSyncError)
                    return ScriptableSyncServer::reply(frame, Json::object(), *fullSyncError);
                return ScriptableSyncServer::reply(frame, fullSyncReply);
            }
            if (sub == "check_status")
                return ScriptableSyncServer::reply(frame, status);
            if (sub == "push_change" && pushError && pushError(payloadOf(frame)))
                return ScriptableSyncServer::reply(frame, Json::object(),
                                                   Json{{"code", 500}, {"msg", "push refused"}});
            return ScriptableSyncServer::reply(frame);
        });
    }

    QString endpoint() const { return server->endpoint(); }
    QList<Json> requests() const { return server->requests(); }

    std::unique_ptr<ScriptableSyncServer> server;
    Json fullSyncReply = Json::object();
    std::optional<Json> fullSyncError;
    Json status = Json{{"has_data", false}};
    // Refuses the pushes for which it returns true.
    std::function<bool(const Json &payload)> pushError;
    int fullSyncs = 0;
};

} // namespace tavlin::test
