#pragma once

#include <optional>
#include <type_traits>
#include <utility>

namespace tavlin
{

// One slot of a partial row: absent (leave the column alone / take its default) or present with
// a value. For a nullable column T is std::optional<U>, so a slot can be absent, present with a
// value, or present with NULL (std::nullopt):
//
//   ItemsCompanion c{.groupId = std::nullopt};   // write NULL into group_id
//   ItemsCompanion c{};                          // leave group_id alone
template <typename T> class Value
{
public:
    Value() = default;

    template <typename U = T>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::remove_cvref_t<U>, Value>)
        Value(U &&value)
        : m_value(std::in_place, std::forward<U>(value))
    {
    }

    static Value absent() { return Value(); }

    bool present() const { return m_value.has_value(); }
    explicit operator bool() const { return present(); }

    const T &value() const { return m_value.value(); }
    const T &operator*() const { return *m_value; }
    const T *operator->() const { return &*m_value; }

    bool operator==(const Value &) const = default;

private:
    std::optional<T> m_value;
};

} // namespace tavlin
