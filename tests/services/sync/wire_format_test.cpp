/*
 * Checks parts of the sync wire format without any socket: MsgpackMessageEncoder decoding and
 * encoding, maskSecrets, the text of each exception, and transportRefusal for endpoint URLs.
 * Inputs are built with the msgpack library's packer through the packed helper. decodeFailure
 * turns a decode attempt into either the FormatException text or a fixed marker for success. Most
 * cases are data-driven, with one row per case.
 */
#include "services/sync/api_exceptions.h"
#include "services/sync/msgpack_message_encoder.h"
#include "services/sync/secret_mask.h"
#include "services/sync/transport_policy.h"

#include "harness/json_compare.h"
#include "harness/test_registry.h"
#include "harness/test_support.h"

#include <QtTest/QTest>

#include <msgpack.hpp>

using namespace tavlin;

Q_DECLARE_METATYPE(tavlin::Json)

namespace
{

// Runs write against a packer over a fresh buffer and copies the bytes out, so each caller lists
// only the msgpack items it needs.
template <typename Fn> QByteArray packed(Fn write)
{
    msgpack::sbuffer buffer;
    msgpack::packer<msgpack::sbuffer> packer(buffer);
    write(packer);
    return QByteArray(buffer.data(), static_cast<qsizetype>(buffer.size()));
}

// Returns the FormatException text, or "(decoded)" when decode succeeds. Any other exception type
// escapes this helper and fails the test.
QString decodeFailure(const QByteArray &bytes)
{
    try {
        MsgpackMessageEncoder().decode(bytes);
    } catch (const FormatException &e) {
        return QString::fromUtf8(e.what());
    }
    return QStringLiteral("(decoded)");
}

} // namespace

class WireFormatTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // The expected dump shows that integer, negative and boolean keys become text, that nested
    // maps and arrays are followed, and that binary becomes a map with bytes and a null subtype.
    // Keys appear in the order they were packed.
    void decodeTurnsEveryKeyIntoText()
    {
        // {1: "a", "nested": {2: [{3: true}], -7: nil}, true: 1.5, "bin": <01 02>}
        const QByteArray bytes = packed([](auto &p) {
            p.pack_map(4);
            p.pack(1);
            p.pack(std::string("a"));
            p.pack(std::string("nested"));
            p.pack_map(2);
            p.pack(2);
            p.pack_array(1);
            p.pack_map(1);
            p.pack(3);
            p.pack(true);
            p.pack(-7);
            p.pack_nil();
            p.pack(true);
            p.pack(1.5);
            p.pack(std::string("bin"));
            p.pack_bin(2);
            p.pack_bin_body("\x01\x02", 2);
        });
        const Json decoded = MsgpackMessageEncoder().decode(bytes);
        QCOMPARE(QString::fromStdString(decoded.dump()),
                 QStringLiteral(R"({"1":"a","nested":{"2":[{"3":true}],"-7":null},"true":1.5,)"
                                R"("bin":{"bytes":[1,2],"subtype":null}})"));
    }

    // Any top-level value other than a map is refused, and the message names the kind it got.
    // Cut-off or empty input gives a text starting with Invalid. The comparison is by prefix, so
    // anything after these words may vary.
    void decodeRejects_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        QTest::newRow("list") << packed([](auto &p) { p.pack_array(0); })
                              << "FormatException: Expected Map, got List";
        QTest::newRow("integer") << packed([](auto &p) { p.pack(5); })
                                 << "FormatException: Expected Map, got int";
        QTest::newRow("text") << packed([](auto &p) { p.pack(std::string("hi")); })
                              << "FormatException: Expected Map, got String";
        QTest::newRow("nil") << packed([](auto &p) { p.pack_nil(); })
                             << "FormatException: Expected Map, got Null";
        QTest::newRow("truncated map") << QByteArray("\x81\xa1", 2) << "FormatException: Invalid";
        QTest::newRow("empty") << QByteArray() << "FormatException: Invalid";
    }
    void decodeRejects()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        // decodeFailure runs twice here: once for the comparison and once only to build the
        // failure message.
        QVERIFY2(decodeFailure(bytes).startsWith(error), qPrintable(decodeFailure(bytes)));
    }

    // A QString is refused as well. decode accepts binary data only, and the message names the
    // String it was given.
    void decodeRejectsText()
    {
        try {
            MsgpackMessageEncoder().decode(QStringLiteral("{\"msg_id\":1}"));
            QFAIL("text accepted");
        } catch (const FormatException &e) {
            QCOMPARE(QString::fromUtf8(e.what()),
                     QStringLiteral("FormatException: Expected binary data, got String"));
        }
    }

    // Keys are set in non-alphabetical order, and the dump after the round trip keeps that order,
    // including z before a inside data. 300 does not fit msgpack's one-byte positive integer form,
    // so a wider integer encoding is used.
    void encodeKeepsKeyOrderAndRoundTrips()
    {
        Json frame = Json::object();
        frame["msg_id"] = 300;
        frame["service"] = "sync";
        frame["auth_token"] = "";
        frame["data"] = Json{{"z", -1}, {"a", Json::array({1, "x", nullptr})}};
        const MsgpackMessageEncoder encoder;
        const Json back = encoder.decode(encoder.encode(frame));
        TAVLIN_COMPARE_JSON(back, frame);
        QCOMPARE(QString::fromStdString(back.dump()),
                 QStringLiteral(R"({"msg_id":300,"service":"sync","auth_token":"",)"
                                R"("data":{"z":-1,"a":[1,"x",null]}})"));
    }

    // Masking matches the exact keys password and token at any depth, inside lists too, and
    // replaces the whole value with ***, even when that value is a map. Names that only contain
    // those words, or differ in letter case, are left alone. A value that is not a map comes back
    // unchanged.
    void maskSecrets_data()
    {
        QTest::addColumn<Json>("value");
        QTest::addColumn<Json>("expected");
        QTest::newRow("top level") << Json{{"email", "a@b.c"}, {"password", "hunter2"}}
                                   << Json{{"email", "a@b.c"}, {"password", "***"}};
        QTest::newRow("nested and in lists")
            << Json{{"action", "login"},
                    {"data", {{"token", "abc"}, {"list", Json::array({{{"password", 1}}})}}}}
            << Json{{"action", "login"},
                    {"data", {{"token", "***"}, {"list", Json::array({{{"password", "***"}}})}}}};
        QTest::newRow("map values masked whole")
            << Json{{"token", {{"value", "abc"}}}} << Json{{"token", "***"}};
        QTest::newRow("other names untouched")
            << Json{{"auth_token_hint", "x"}, {"tokens", 2}, {"Password", "y"}}
            << Json{{"auth_token_hint", "x"}, {"tokens", 2}, {"Password", "y"}};
        QTest::newRow("not a map") << Json("password") << Json("password");
    }
    void maskSecrets()
    {
        QFETCH(Json, value);
        QFETCH(Json, expected);
        TAVLIN_COMPARE_JSON(tavlin::maskSecrets(value), expected);
    }

    // Each text starts with a class name and the code in brackets. ServerException and
    // UnauthorizedException show ApiException as the name. UnauthorizedException has a fixed -401
    // and Unauthorized. DisconnectedException has no prefix at all.
    void exceptionTextForms()
    {
        QCOMPARE(QString::fromUtf8(ApiException(QStringLiteral("boom"), 500).what()),
                 QStringLiteral("ApiException(500): boom"));
        QCOMPARE(QString::fromUtf8(
                     ServerException(QStringLiteral("WebSocket not connected"), -500).what()),
                 QStringLiteral("ApiException(-500): WebSocket not connected"));
        QCOMPARE(QString::fromUtf8(UnauthorizedException().what()),
                 QStringLiteral("ApiException(-401): Unauthorized"));
        QCOMPARE(QString::fromUtf8(
                     TimeoutException(QStringLiteral("WebSocket request timed out"), 7).what()),
                 QStringLiteral("TimeoutException(7): WebSocket request timed out"));
        QCOMPARE(QString::fromUtf8(DisconnectedException().what()),
                 QStringLiteral("WebSocket disconnected"));
        // A message with placeholders stays as it is.
        QCOMPARE(QString::fromUtf8(ApiException(QStringLiteral("%1 %2"), 3).what()),
                 QStringLiteral("ApiException(3): %1 %2"));
    }

    void transportPolicy_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("allowed");
        QTest::newRow("wss remote") << "wss://sync.example.com/v1/socket/msgpack" << true;
        QTest::newRow("ws 127.0.0.1") << "ws://127.0.0.1:8765/v1/socket/msgpack" << true;
        QTest::newRow("ws 127.200.1.9") << "ws://127.200.1.9:1/x" << true;
        QTest::newRow("ws ::1") << "ws://[::1]:8765/x" << true;
        QTest::newRow("ws localhost") << "ws://localhost:8765/x" << true;
        QTest::newRow("ws LocalHost") << "ws://LocalHost/x" << true;
        QTest::newRow("ws private address") << "ws://192.168.1.10:8765/x" << false;
        QTest::newRow("ws 128.0.0.1") << "ws://128.0.0.1/x" << false;
        QTest::newRow("ws remote name") << "ws://sync.example.com/x" << false;
        QTest::newRow("ws localhost lookalike") << "ws://localhost.example.com/x" << false;
        QTest::newRow("ws 127 prefix name") << "ws://127.0.0.1.example.com/x" << false;
        QTest::newRow("ws any address") << "ws://0.0.0.0:8765/x" << false;
        QTest::newRow("http") << "http://127.0.0.1/x" << false;
        QTest::newRow("no host") << "ws:///x" << false;
    }
    void transportPolicy()
    {
        QFETCH(QString, url);
        QFETCH(bool, allowed);
        const auto refusal = transportRefusal(QUrl(url));
        // transportRefusal returns a reason only when it refuses, so a present value must match a
        // row that is not allowed. On failure the message shows the reason, or the word allowed.
        QVERIFY2(refusal.has_value() != allowed, qPrintable(refusal.value_or("allowed")));
    }
};

TAVLIN_TEST(WireFormatTest)
#include "wire_format_test.moc"
