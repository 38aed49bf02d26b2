#pragma once
// A displayed value: holds one value and tells every bound widget when it changes. UI thread
// only; workers change displayed values by posting an update.

#include <functional>
#include <utility>
#include <vector>

namespace orvanta {

template <typename T> class Observable {
public:
    explicit Observable(T initial = T{}) : current(std::move(initial)) {}
    Observable(const Observable&) = delete;
    Observable& operator=(const Observable&) = delete;

    const T& get() const { return current; }

    // Stores the value and hands it to every listener, in the order they were bound.
    void set(T value) {
        current = std::move(value);
        for (const auto& listener : listeners)
            listener(current);
    }

    // Binds a listener and gives it the present value at once.
    void bind(std::function<void(const T&)> listener) {
        listener(current);
        listeners.push_back(std::move(listener));
    }

private:
    T current;
    std::vector<std::function<void(const T&)>> listeners;
};

} // namespace orvanta
