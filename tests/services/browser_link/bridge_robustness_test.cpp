// Random and mutated extension messages against a real database: nothing may crash, no
// exception may escape the handler, and the link must still work afterwards.

#include "bridge_rig.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QtTest/QTest>

#include <algorithm>
#include <limits>
#include <memory>
#include <random>

using namespace tavlin;
using namespace tavlin::test;

namespace
{

// Message types are picked uniformly from this list. The empty string adds a type that names no
// handler.
const char *const kTypes[] = {"tab_closed",         "tab_updated",
                              "add_current_tab",    "extension_connected",
                              "request_refresh",    "pull_tabs_response",
                              "sync_tabs_response", "tabs_reordered",
                              "open_preview",       ""};
// These keys are the targets of mutations and also the keys of random objects. Because "type" is
// included, a mutation can drop or replace the message type itself.
const char *const kKeys[] = {"itemId", "url",   "title",   "favIconUrl", "workspaceId", "tabs",
                             "groups", "tabId", "groupId", "itemIds",    "type"};

class MessageMaker
{
public:
    // A fixed seed yields the same 5000 messages on every run, so a failure can be reproduced.
    explicit MessageMaker(std::uint32_t seed) : m_random(seed) {}

    // Uniform in 0..n-1, so n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_random); }

    // Nested arrays and objects, built as text (building it as values would copy it over and
    // over).
    Json deep(int depth)
    {
        // Each level is either an array or an object under "url". The closers are reversed so that
        // they nest: picking array and then object gives [{"url":1}].
        std::string open, close;
        for (int i = 0; i < depth; ++i) {
            const bool array = below(2) == 1;
            open += array ? "[" : "{\"url\":";
            close += array ? "]" : "}";
        }
        std::reverse(close.begin(), close.end());
        return Json::parse(open + "1" + close);
    }

    Json anyValue(int depth = 0)
    {
        // Past depth 2 only cases 0–9 (scalars) can come up, so nested lists and objects stop
        // growing after three levels.
        switch (below(depth > 2 ? 10 : 13)) {
        case 0:
            return nullptr;
        case 1:
            return below(2) == 1;
        case 2:
            return below(100) + 1; // plausible ids
        case 3:
            return std::numeric_limits<std::int64_t>::min();
        case 4:
            return std::numeric_limits<std::uint64_t>::max();
        case 5:
            return 1e308 * (below(2) ? 1 : -1);
        case 6:
            return 0.5;
        case 7:
            return "https://site.com/" + std::to_string(below(5));
        case 8:
            // Strings of 0, 700 or 1400 slashes.
            return std::string(std::size_t(below(3)) * 700, '/');
        case 9:
            // Non-ASCII UTF-8 text.
            return "\xe2\x82\xac t\xc3\xa9st";
        case 10: {
            Json list = Json::array();
            for (int i = below(5); i > 0; --i)
                list.push_back(anyValue(depth + 1));
            return list;
        }
        case 11: {
            Json object = Json::object();
            for (int i = below(5); i > 0; --i)
                object[kKeys[below(std::size(kKeys))]] = anyValue(depth + 1);
            return object;
        }
        default:
            return deep(1 + below(1000)); // far past the 64 levels the bridge accepts
        }
    }

    // A well-formed message of a random type, then a few mutations.
    Json message()
    {
        // Every field starts with a plausible value, and then 0–3 mutations follow: drop a key,
        // replace a key's value, replace a field of the first group, or append a random entry to
        // tabs.
        Json m{{"type", kTypes[below(std::size(kTypes))]}};
        auto tab = [&] {
            return Json{{"url", "https://site.com/" + std::to_string(below(5))},
                        {"workspaceId", below(4) + 1},
                        {"tabId", below(1000)}};
        };
        m["itemId"] = below(30) + 1;
        m["url"] = "https://site.com/" + std::to_string(below(5));
        m["title"] = "Title";
        m["workspaceId"] = below(4) + 1;
        m["itemIds"] = Json::array({below(30) + 1, below(30) + 1});
        m["tabs"] = Json::array({tab(), tab()});
        m["groups"] = Json::array(
            {Json{{"title", "work"}, {"groupId", below(50)}, {"tabs", Json::array({tab()})}}});
        for (int i = below(4); i > 0; --i) {
            switch (below(4)) {
            case 0:
                m.erase(kKeys[below(std::size(kKeys))]);
                break;
            case 1:
                m[kKeys[below(std::size(kKeys))]] = anyValue();
                break;
            case 2:
                // An earlier mutation may have dropped or replaced groups, and writing a key into
                // a non-object would throw. On a non-const Json, operator[] re-adds a missing key
                // as null, which is_array then rejects.
                if (m["groups"].is_array() && !m["groups"].empty() && m["groups"][0].is_object())
                    m["groups"][0][kKeys[below(std::size(kKeys))]] = anyValue();
                break;
            default:
                // The same check as above: push_back on a scalar or an object would throw.
                if (m["tabs"].is_array())
                    m["tabs"].push_back(anyValue());
                break;
            }
        }
        return m;
    }

private:
    std::mt19937 m_random;
};

} // namespace

class BridgeRobustnessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void survivesRandomMessages()
    {
        BridgeRig rig;
        QVERIFY(rig.start());
        // "Marker" is matched only by the group sent at the end. Items 1 and 3 get permanent tabs,
        // so close and update messages can meet existing tab rows.
        const qint64 work = rig.addWorkspace("Work");
        rig.addWorkspace("Marker");
        for (int i = 0; i < 5; ++i) {
            const qint64 item = rig.addItem(work, QString("https://site.com/%1").arg(i));
            if (i % 2)
                awaitTask(rig.openStates().openPermanent(work, item));
        }
        rig.bridge->setTabClosedCallback([](qint64) {});

        // Repository failures of the started flows only reach the debug log; keep it quiet.
        static int dropped = 0;
        const auto previous = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext &, const QString &) { ++dropped; });
        MessageMaker maker(20240501);
        for (int i = 0; i < 5000; ++i) {
            const Json message = maker.message();
            // Every fourth message goes through the socket and the bridge's own parsing. The rest
            // call handleMessage directly, so an escaping exception can be caught here. The
            // handler is restored first because QFAIL returns at once.
            if (i % 4 == 0) {
                rig.sendFromExtension(message);
            } else {
                try {
                    rig.bridge->handleMessage(message);
                } catch (...) {
                    qInstallMessageHandler(previous);
                    QFAIL("an exception escaped the message handler");
                }
            }
            // Processing events every 50 messages lets socket traffic and started flows run during
            // the loop.
            if (i % 50 == 0)
                QCoreApplication::processEvents();
        }
        // Raw text that is not an acceptable message at all.
        for (const char *text : {"", "{", "[]", "null", "\"type\"", "{\"type\":null}",
                                 "{\"type\":\"tab_closed\",\"itemId\":1e999}"})
            rig.extension->sendTextMessage(QString::fromUtf8(text));

        // The link still works: a sync answered for a group only the marker workspace matches.
        rig.sendFromExtension(jsonOf(
            "{'type':'sync_tabs_response','groups':[{'title':'marker','groupId':987654321}]}"));
        // Random group ids stay below 50, so only the marker group can produce 987654321 in a
        // sync_tabs_done answer. The whole list is scanned because random sync messages may have
        // been answered earlier.
        const bool answered = waitUntil(
            [&] {
                for (const Json &m : rig.received) {
                    if (m.value("type", "") == "sync_tabs_done" &&
                        m["mappings"].dump().find("987654321") != std::string::npos)
                        return true;
                }
                return false;
            },
            60000);
        // The handler is restored before the checks, since a failing QVERIFY returns at once.
        qInstallMessageHandler(previous);
        QVERIFY(answered);
        // The link is still up on both ends: no message dropped the connection.
        QVERIFY(rig.server->hasClient());
        QCOMPARE(rig.extension->state(), QAbstractSocket::ConnectedState);
    }
};

TAVLIN_TEST(BridgeRobustnessTest)
#include "bridge_robustness_test.moc"
