// Load figures for the sync server, on loopback with the server on its own thread:
//  1. 50 devices (10 accounts x 5 devices, all subscribed to updates) each push 1,000 changes,
//     one at a time: reply time p50/p99, changes per second, and a check that every change is
//     in the store.
//  2. Full syncs of an account holding 20,000 records: first upload, an unchanged re-sync, and a
//     new device receiving everything.
#include "sync_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWebSocket>

#include <nlohmann/json.hpp>

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <vector>

using Json = nlohmann::ordered_json;
using namespace tavlin::server;

namespace
{

// 10 accounts of 5 devices make 50 sockets; at 1000 changes each, 50000 replies are timed.
constexpr int kAccounts = 10;
constexpr int kDevicesPerAccount = 5;
constexpr int kChangesPerDevice = 1000;

// CPU time used so far by the server's thread: the machine may be shared, so wall-clock figures
// are shown next to the server's own cost.
pthread_t serverThreadId;

// CPU clock of the server thread in milliseconds; e.g. 2 s and 500000000 ns read as 2500. If the
// clock can't be obtained it returns 0, and the CPU figures then print as 0.
double serverCpuMs()
{
    clockid_t clock;
    if (pthread_getcpuclockid(serverThreadId, &clock) != 0)
        return 0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Serializes a frame to MessagePack and wraps the bytes for a binary WebSocket message.
QByteArray encode(const Json &frame)
{
    const auto bytes = Json::to_msgpack(frame);
    return QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
}

// Nested envelope: msg_id, service and auth_token at the top; data.action holds action;
// data.data.action holds subAction; data.data.data holds the payload. ordered_json keeps this key
// order when serialized.
Json request(qint64 id, const std::string &token, const std::string &service,
             const std::string &action, const std::string &subAction, Json payload)
{
    return Json{
        {"msg_id", id},
        {"service", service},
        {"auth_token", token},
        {"data", {{"action", action}, {"data", {{"action", subAction}, {"data", payload}}}}}};
}

// One device: a WebSocket with a callback for replies and a count of events.
struct Device {
    // Devices are held through unique_ptr in pushLoad, so the socket and the this captured below
    // never move.
    QWebSocket socket;
    // Empty until sign-in, then sent with every request.
    std::string token;
    // Incremented before each send, so the first msg_id is 1.
    qint64 lastId = 0;
    // Counts frames without msg_id, the updates the server pushes.
    int events = 0;
    // Set by call or by pushLoad; replies that arrive while it is empty are dropped.
    std::function<void(const Json &)> onReply;

    Device()
    {
        // Replies are told apart from server pushes only by the presence of msg_id.
        QObject::connect(&socket, &QWebSocket::binaryMessageReceived, [this](const QByteArray &m) {
            Json frame = Json::from_msgpack(m.begin(), m.end());
            if (frame.contains("msg_id")) {
                if (onReply)
                    onReply(frame);
            } else {
                ++events;
            }
        });
    }

    void send(const std::string &service, const std::string &action, const std::string &sub,
              Json payload)
    {
        socket.sendBinaryMessage(encode(request(++lastId, token, service, action, sub, payload)));
    }

    // Sends and runs the event loop until the reply comes.
    Json call(const std::string &service, const std::string &action, const std::string &sub,
              Json payload)
    {
        Json reply;
        QEventLoop loop;
        // Captures the local loop and reply by reference; it is cleared after exec returns so no
        // later reply can reach them.
        onReply = [&](const Json &frame) {
            reply = frame;
            loop.quit();
        };
        send(service, action, sub, std::move(payload));
        loop.exec();
        onReply = nullptr;
        return reply;
    }
};

// Opens every socket at once and waits for all connected signals or 30 seconds, whichever comes
// first; false means at least one did not connect in time.
bool openAll(std::vector<std::unique_ptr<Device>> &devices, const QString &url)
{
    int open = 0;
    QEventLoop loop;
    for (auto &d : devices) {
        // With the loop as context object, these handlers are disconnected when it is destroyed,
        // so a later connected signal cannot touch the local counter.
        QObject::connect(&d->socket, &QWebSocket::connected, &loop, [&] {
            if (++open == int(devices.size()))
                loop.quit();
        });
        d->socket.open(QUrl(url));
    }
    // Upper bound on the wait; if it fires first, open stays below the total.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    loop.exec();
    return open == int(devices.size());
}

// Nearest rank by floor on a sorted copy: with 50000 samples, p = 0.99 picks index 49500, and p =
// 1.0 gives 50000, clamped to 49999, the maximum.
double percentile(std::vector<double> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(p * double(values.size())));
    return values[index];
}

// Item fields shared by pushes and full-sync records; sort order grows with n, e.g. n = 4 gives
// 5000 and ".../page/4".
Json itemFields(int workspace, int n, const std::string &title)
{
    return Json{{"workspace_sync_id", "ws-" + std::to_string(workspace)},
                {"group_sync_id", nullptr},
                {"title", title},
                {"url", "https://example.org/page/" + std::to_string(n)},
                {"icon", nullptr},
                {"sort_order", (n + 1) * 1000},
                {"is_pinned", false},
                {"is_title_custom", false},
                {"notes", "Some notes about page " + std::to_string(n)}};
}

// Phase 1: connect, sign in and subscribe every device, then keep exactly one push in flight per
// device until each has sent kChangesPerDevice, then check the store.
void pushLoad(const QString &url)
{
    std::vector<std::unique_ptr<Device>> devices;
    for (int i = 0; i < kAccounts * kDevicesPerAccount; ++i)
        devices.push_back(std::make_unique<Device>());
    if (!openAll(devices, url)) {
        std::printf("could not open all connections\n");
        return;
    }
    for (int a = 0; a < kAccounts; ++a) {
        const std::string email = "bench" + std::to_string(a) + "@example.org";
        for (int d = 0; d < kDevicesPerAccount; ++d) {
            // Devices of one account are consecutive: account 2 owns devices 10 to 14.
            Device &device = *devices[a * kDevicesPerAccount + d];
            const Json payload{{"email", email}, {"password", "pw"}, {"full_name", "Bench"}};
            // Only the first device of an account registers; the others log in with the same
            // credentials, so all five share one account.
            Json reply = device.call("auth", "email", d == 0 ? "register" : "login", payload);
            device.token = reply["data"]["token"].get<std::string>();
            // Subscribing lets the other devices of the account receive pushes, which the events
            // counter tallies.
            device.call("sync", "sync", "subscribe", Json::object());
        }
    }

    // Change n of a device creates item n/2 and then updates its title: half creates, half
    // updates, each a separate request answered before the next is sent.
    std::vector<double> latenciesMs;
    // One latency per reply, 50000 in all.
    latenciesMs.reserve(devices.size() * kChangesPerDevice);
    std::vector<int> done(devices.size(), 0);
    std::vector<QElapsedTimer> timers(devices.size());
    int finished = 0;
    QEventLoop loop;
    // An even n creates item n/2 and an odd n renames it: device 3 at n = 6 creates "item-3-3" and
    // at n = 7 titles it "Edited 7". The device index doubles as the workspace number.
    auto sendNext = [&](size_t i) {
        Device &device = *devices[i];
        const int n = done[i];
        const std::string id = "item-" + std::to_string(i) + "-" + std::to_string(n / 2);
        Json change = n % 2 == 0
                          ? Json{{"entity_type", "item"},
                                 {"sync_id", id},
                                 {"action", "create"},
                                 {"data", itemFields(int(i), n, "Page " + std::to_string(n))}}
                          : Json{{"entity_type", "item"},
                                 {"sync_id", id},
                                 {"action", "update"},
                                 {"data", {{"title", "Edited " + std::to_string(n)}}}};
        // Restarted per request and read in the reply handler.
        timers[i].start();
        device.send("sync", "sync", "push_change", std::move(change));
    };
    QElapsedTimer wall;
    wall.start();
    // Server CPU is sampled around the whole phase and divided per change when printed.
    const double cpuBefore = serverCpuMs();
    for (size_t i = 0; i < devices.size(); ++i) {
        // Each reply records its latency and sends the device's next change; the loop ends when
        // the last device reaches its count. Error replies are printed but still count as done.
        devices[i]->onReply = [&, i](const Json &frame) {
            latenciesMs.push_back(double(timers[i].nsecsElapsed()) / 1e6);
            if (frame.contains("error"))
                std::printf("error reply: %s\n", frame.dump().c_str());
            if (++done[i] < kChangesPerDevice)
                sendNext(i);
            else if (++finished == int(devices.size()))
                loop.quit();
        };
        // One request per device starts things; the replies drive everything after.
        sendNext(i);
    }
    loop.exec();
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    const double cpuMs = serverCpuMs() - cpuBefore;

    // Nothing lost: a new device of each account receives every item with its last title.
    int missing = 0;
    for (int a = 0; a < kAccounts; ++a) {
        Device &reader = *devices[a * kDevicesPerAccount];
        // A null last_sync_at asks for the full state of the account.
        Json reply = reader.call("sync", "sync", "full_sync", Json{{"last_sync_at", nullptr}});
        std::map<std::string, std::string> titles;
        // Keyed by sync_id; a later record with the same id overwrites an earlier one.
        for (const Json &item : reply["data"]["items"])
            titles[item["sync_id"]] = item["title"];
        for (int d = 0; d < kDevicesPerAccount; ++d) {
            const int i = a * kDevicesPerAccount + d;
            // Only odd n are checked, the final renames, so item k must carry "Edited 2k+1", e.g.
            // item 499 "Edited 999". Each device contributes 500 checks, 25000 in all, the total
            // printed below.
            for (int n = 1; n < kChangesPerDevice; n += 2) {
                const std::string id = "item-" + std::to_string(i) + "-" + std::to_string(n / 2);
                auto it = titles.find(id);
                if (it == titles.end() || it->second != "Edited " + std::to_string(n))
                    ++missing;
            }
        }
    }
    long events = 0;
    for (auto &d : devices)
        events += d->events;

    const size_t total = latenciesMs.size();
    std::printf("push_change: %zu devices x %d changes = %zu changes in %.2f s\n", devices.size(),
                kChangesPerDevice, total, seconds);
    std::printf("  changes per second: %.0f (server thread CPU %.0f us per change)\n",
                double(total) / seconds, cpuMs * 1000 / double(total));
    std::printf("  reply time p50: %.2f ms, p99: %.2f ms, max: %.2f ms\n",
                percentile(latenciesMs, 0.50), percentile(latenciesMs, 0.99),
                percentile(latenciesMs, 1.0));
    std::printf("  sync_update events received by the other devices: %ld\n", events);
    std::printf("  changes missing or stale in the store: %d of %zu\n", missing,
                devices.size() * kChangesPerDevice / 2);
}

// Phase 2: one fresh account uploads 20000 records (500 workspaces, 2500 groups, 15000 items, 2000
// tabs) in one full_sync, then re-syncs with the returned timestamp, then fetches everything
// again.
void fullSyncLoad(const QString &url)
{
    Device device;
    {
        QEventLoop loop;
        QObject::connect(&device.socket, &QWebSocket::connected, &loop, &QEventLoop::quit);
        device.socket.open(QUrl(url));
        // Waits for the connection before the first request.
        loop.exec();
    }
    Json reply =
        device.call("auth", "email", "register",
                    Json{{"email", "big@example.org"}, {"password", "pw"}, {"full_name", "Big"}});
    device.token = reply["data"]["token"].get<std::string>();

    // One timestamp for every record.
    const std::string at = "2025-03-01T12:00:00.000";
    Json payload{{"last_sync_at", nullptr}};
    Json workspaces = Json::array(), groups = Json::array(), items = Json::array(),
         tabs = Json::array();
    for (int w = 0; w < 500; ++w) {
        workspaces.push_back(Json{{"sync_id", "ws-" + std::to_string(w)},
                                  {"name", "Workspace " + std::to_string(w)},
                                  {"icon", nullptr},
                                  {"sort_order", (w + 1) * 1000},
                                  {"updated_at", at}});
    }
    // Group g belongs to workspace g % 500, so each workspace holds 5 groups.
    for (int g = 0; g < 2500; ++g) {
        groups.push_back(Json{{"sync_id", "g-" + std::to_string(g)},
                              {"workspace_sync_id", "ws-" + std::to_string(g % 500)},
                              {"parent_group_sync_id", nullptr},
                              {"name", "Group " + std::to_string(g)},
                              {"sort_order", 1000},
                              {"updated_at", at}});
    }
    // Item i goes to workspace i % 500 and group i % 2500, and that group lies in workspace (i %
    // 2500) % 500 = i % 500, so every item's group is in its own workspace; item 2501 lands in
    // ws-1 and g-1.
    for (int i = 0; i < 15000; ++i) {
        Json item = itemFields(i % 500, i, "Item " + std::to_string(i));
        item["group_sync_id"] = "g-" + std::to_string(i % 2500);
        // Started with sync_id so that key comes first in the ordered object; the item fields are
        // merged in after it.
        Json record{{"sync_id", "i-" + std::to_string(i)}};
        record.update(item);
        record["updated_at"] = at;
        items.push_back(record);
    }
    // Tab t opens item t, in workspace t % 500, the item's own workspace.
    for (int t = 0; t < 2000; ++t) {
        tabs.push_back(Json{{"sync_id", "t-" + std::to_string(t)},
                            {"item_sync_id", "i-" + std::to_string(t)},
                            {"workspace_sync_id", "ws-" + std::to_string(t % 500)},
                            {"mode", "permanent"},
                            {"sort_order", (t + 1) * 1000},
                            {"last_opened_at", at},
                            {"updated_at", at}});
    }
    payload["workspaces"] = workspaces;
    payload["groups"] = groups;
    payload["items"] = items;
    payload["open_states"] = tabs;
    // Size of the payload alone, without the request envelope.
    const size_t requestBytes = encode(payload).size();

    // Times one full_sync and returns the wall-clock and server-CPU deltas, the record count
    // across the four lists of the reply, its sync_timestamp and its encoded size.
    auto timed = [&](const Json &p) {
        QElapsedTimer timer;
        timer.start();
        const double cpuBefore = serverCpuMs();
        Json r = device.call("sync", "sync", "full_sync", p);
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        const double cpuMs = serverCpuMs() - cpuBefore;
        size_t records = 0;
        for (const char *list : {"workspaces", "groups", "items", "open_states"})
            records += r["data"][list].size();
        return std::make_tuple(ms, records, r["data"]["sync_timestamp"], encode(r).size(), cpuMs);
    };
    auto [uploadMs, uploadBack, ts, uploadReplyBytes, uploadCpu] = timed(payload);
    // Passing the upload's sync_timestamp back asks only for changes made since the upload.
    payload["last_sync_at"] = ts;
    auto [resyncMs, resyncBack, ts2, resyncReplyBytes, resyncCpu] = timed(payload);
    // A null last_sync_at again asks for everything, as a device that never synced would.
    auto [freshMs, freshRecords, ts3, freshBytes, freshCpu] =
        timed(Json{{"last_sync_at", nullptr}});
    std::printf("full_sync with 20,000 records (request %.1f MB):\n", double(requestBytes) / 1e6);
    std::printf("  first upload to an empty account: %.0f ms, server CPU %.0f ms (%zu records "
                "in the reply)\n",
                uploadMs, uploadCpu, uploadBack);
    std::printf("  unchanged re-sync of the same device: %.0f ms, server CPU %.0f ms (%zu "
                "records in the reply)\n",
                resyncMs, resyncCpu, resyncBack);
    std::printf("  new device receiving everything: %.0f ms, server CPU %.0f ms (%zu records, "
                "%.1f MB)\n",
                freshMs, freshCpu, freshRecords, double(freshBytes) / 1e6);
    (void)uploadReplyBytes;
    (void)resyncReplyBytes;
    (void)ts2;
    (void)ts3;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;

    // The server on a thread of its own, as it would be in its own process.
    std::promise<QString> url;
    // The server is built, run and destroyed on this thread, so its sockets and timers belong to
    // it.
    QThread *serverThread = QThread::create([&] {
        ServerOptions options;
        // Port 0 leaves the choice of port to the system; the real address comes back through
        // url().
        options.port = 0;
        options.dataDir = dir.path();
        options.passwordHashing = PasswordHashing::minimal; // sign-ins are not measured here
        // Raised so the multi-megabyte full-sync upload fits in one message.
        options.maxMessageBytes = 64 * 1024 * 1024;
        // Written before set_value below, and main waits on that future before any serverCpuMs
        // call, so the main thread sees this id.
        serverThreadId = pthread_self();
        SyncServer server(options);
        server.start();
        url.set_value(server.url());
        QEventLoop loop;
        // Runs until main calls quit.
        loop.exec();
    });
    serverThread->start();
    // Blocks until the server has started and reported its URL.
    const QString serverUrl = url.get_future().get();

    pushLoad(serverUrl);
    fullSyncLoad(serverUrl);

    // QThread::quit ends the event loop running on that thread, so the lambda returns and the
    // server is destroyed there before wait returns; the temporary directory outlives it.
    serverThread->quit();
    serverThread->wait();
    delete serverThread;
    return 0;
}
