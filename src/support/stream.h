#pragma once

// Streams of values for any number of listeners, delivered synchronously on the caller's thread.
//
//   Broadcast<T>  a channel: publish(v) calls every current listener, in registration order.
//   Stream<T>     the listening side of a channel (or of a watched query): listen(fn) gives a
//                 Subscription; dropping or cancelling the Subscription stops delivery.
//
// A listener may cancel itself or others, or add listeners, while a value is being delivered;
// listeners added during a delivery hear only later values. A Subscription may outlive its channel.

#include <QtGlobal>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace tavlin {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : m_cancel(std::move(cancel)) {}
    Subscription(Subscription &&other) noexcept : m_cancel(std::exchange(other.m_cancel, {})) {}
    Subscription &operator=(Subscription &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_cancel = std::exchange(other.m_cancel, {});
        }
        return *this;
    }
    Subscription(const Subscription &) = delete;
    Subscription &operator=(const Subscription &) = delete;
    ~Subscription() { cancel(); }

    void cancel()
    {
        if (auto c = std::exchange(m_cancel, {}))
            c();
    }
    bool active() const { return static_cast<bool>(m_cancel); }

private:
    std::function<void()> m_cancel;
};

template <typename T>
class Stream {
public:
    using Listener = std::function<void(const T &)>;
    using Subscriber = std::function<Subscription(Listener)>;

    Stream() = default;
    explicit Stream(Subscriber subscribe) : m_subscribe(std::move(subscribe)) {}

    [[nodiscard]] Subscription listen(Listener listener) const
    {
        return m_subscribe ? m_subscribe(std::move(listener)) : Subscription{};
    }
    bool isValid() const { return static_cast<bool>(m_subscribe); }

private:
    Subscriber m_subscribe;
};

template <typename T>
class Broadcast {
public:
    Broadcast() : m_state(std::make_shared<State>()) {}
    Broadcast(const Broadcast &) = delete;
    Broadcast &operator=(const Broadcast &) = delete;

    void publish(const T &value)
    {
        // Deliver to the listeners present now; skip those cancelled during this delivery.
        const auto entries = m_state->entries;
        for (const auto &entry : entries) {
            if (entry->alive)
                entry->listener(value);
        }
    }

    [[nodiscard]] Subscription listen(typename Stream<T>::Listener listener)
    {
        return subscribe(m_state, std::move(listener));
    }

    Stream<T> stream() const
    {
        std::weak_ptr<State> weak = m_state;
        return Stream<T>([weak](typename Stream<T>::Listener listener) {
            auto state = weak.lock();
            return state ? subscribe(state, std::move(listener)) : Subscription{};
        });
    }

    bool hasListeners() const { return !m_state->entries.empty(); }

private:
    struct Entry {
        typename Stream<T>::Listener listener;
        bool alive = true;
    };
    struct State {
        std::vector<std::shared_ptr<Entry>> entries;
    };

    static Subscription subscribe(const std::shared_ptr<State> &state,
                                  typename Stream<T>::Listener listener)
    {
        auto entry = std::make_shared<Entry>(Entry{std::move(listener)});
        state->entries.push_back(entry);
        std::weak_ptr<State> weakState = state;
        std::weak_ptr<Entry> weakEntry = entry;
        return Subscription([weakState, weakEntry] {
            auto e = weakEntry.lock();
            if (!e)
                return;
            e->alive = false;
            if (auto s = weakState.lock())
                std::erase(s->entries, e);
        });
    }

    std::shared_ptr<State> m_state;
};

} // namespace tavlin
