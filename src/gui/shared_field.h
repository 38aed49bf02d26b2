#pragma once
// A field of the window that worker threads read or write: copies share one value, so a worker
// holding a copy keeps it alive after the window is gone. Each load and store is atomic.

#include "core/atomic_value.h"

#include <memory>
#include <utility>

namespace orvanta {

template <typename T> class SharedField {
public:
    SharedField() : cell(std::make_shared<AtomicValue<T>>()) {}
    explicit SharedField(T initial) : cell(std::make_shared<AtomicValue<T>>(std::move(initial))) {}

    T load() const { return cell->load(); }
    void store(T value) const { cell->store(std::move(value)); }

private:
    std::shared_ptr<AtomicValue<T>> cell;
};

} // namespace orvanta
