#pragma once
// A value that one thread replaces as a whole while another reads it: every load returns either
// the old or the new value, never a mix. Copyable values only; loads return a copy.

#include <QString>

#include <mutex>
#include <utility>

namespace orvanta {

template <typename T> class AtomicValue {
public:
    AtomicValue() = default;
    explicit AtomicValue(T value) : value_(std::move(value)) {}
    AtomicValue(const AtomicValue&) = delete;
    AtomicValue& operator=(const AtomicValue&) = delete;

    T load() const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }

private:
    T value_{};
    mutable std::mutex mutex_;
};

// A copy of `text` that shares no data with it. Values handed from one thread to another are
// copied this way, so no reference count is shared between the threads and the last release of
// the text never happens inside Qt on the other thread.
inline QString unshared(const QString& text) {
    return text.isNull() ? QString() : QString(text.constData(), text.size());
}

} // namespace orvanta
