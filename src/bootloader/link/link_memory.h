#pragma once
// What earlier sessions learned about the rates a bridge carries: the stub's rates proved with a
// flash read and the ones that failed, per bridge. The client reads it before the rate ladder
// and writes what the ladder found; where it is kept is the caller's business (the core keeps
// it in the user's state folder).

#include "bootloader/link/serial_link.h"

#include <QString>

#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace orvanta {

// A chip is named by its factory MAC in upper-case hexadecimal without separators
// ("240AC4123456"); empty where it was not known.
struct BridgeRates {
    std::vector<int> proved; // fastest first
    std::vector<int> failed;
    // The chip that last proved each proved rate (none for a proof kept before chips were).
    std::map<int, QString> proved_by;
    // What is known of each failed rate.
    struct Failure {
        QString chip;        // the chip it failed with
        int connections = 0; // connections made behind this bridge since
        bool lost = false;   // the chip was lost there: only a reset or power cycle got it back
        bool operator==(const Failure&) const = default;
    };
    std::map<int, Failure> failures;

    bool has_proved(int rate) const;
    bool has_failed(int rate) const;
    // Whether `chip` (not empty) is the one that last proved `rate`.
    bool proved_with(int rate, const QString& chip) const;
    // Moves `rate` into one list and out of the other, with the chip it happened with.
    void held(int rate, const QString& chip = {});
    void did_not_hold(int rate, const QString& chip = {}, bool lost = false);
    // Takes `rate` out of both lists: what was remembered of it no longer stands.
    void forget(int rate);
    // One more connection behind this bridge: every failure is one connection older.
    void connected();
    bool empty() const { return proved.empty() && failed.empty(); }
    bool operator==(const BridgeRates&) const = default;
};

// When a rate that failed on a bridge is tried again: at once where another chip than the one
// it failed with is behind the bridge, else, where a reset was seen to work, on the
// RETRY_FAILED_AFTER-th connection after the failure. A chip lost at the rate with no reset
// seen to work never tries it again.
constexpr int RETRY_FAILED_AFTER = 10;
bool retry_due(const BridgeRates& rates, int rate, const QString& chip, bool reset_works);

class LinkMemory {
public:
    virtual ~LinkMemory() = default;
    // What is remembered of the bridge named `key`; empty lists when nothing.
    virtual BridgeRates recall(const QString& key) = 0;
    // Replaces what is remembered of `key`. Never throws: a memory that cannot be written
    // leaves the operation untouched.
    virtual void remember(const QString& key, const BridgeRates& rates) noexcept = 0;
};

// The name a bridge is remembered by: "VID:PID serial" (upper-case hexadecimal), "VID:PID" when
// the bridge has no serial number, the port's name when the system gives no USB id.
QString bridge_key(const std::optional<UsbId>& id, const QString& serial_number,
                   const QString& port_name);

// The memory every new LinkPolicy starts with; nothing until the program installs one.
std::shared_ptr<LinkMemory> default_link_memory();
void set_default_link_memory(std::shared_ptr<LinkMemory> memory);

} // namespace orvanta
