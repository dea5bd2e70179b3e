#pragma once

// QCOMPARE for nlohmann JSON values (QCOMPARE itself does not accept them): compares the
// compact text forms, so map key order counts too, and prints both on a mismatch.

#include <QString>
#include <QtTest/QTest>

#include <nlohmann/json.hpp>

namespace tavlin::test
{
inline QString jsonText(const nlohmann::ordered_json &value)
{
    return QString::fromStdString(
        value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
} // namespace tavlin::test

#define TAVLIN_COMPARE_JSON(actual, expected)                                                      \
    QCOMPARE(::tavlin::test::jsonText(actual), ::tavlin::test::jsonText(expected))
