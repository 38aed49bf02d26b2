#pragma once
// What earlier sessions learned about the rates a bridge carries: the stub's rates proved with a
// flash read and the ones that failed, per bridge. The client reads it before the rate ladder
// and writes what the ladder found; where it is kept is the caller's business (the core keeps
// it in the user's state folder).

#include "bootloader/link/serial_link.h"

#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace orvanta {

struct BridgeRates {
    std::vector<int> proved; // fastest first
    std::vector<int> failed;

    bool has_proved(int rate) const;
    bool has_failed(int rate) const;
    // Moves `rate` into one list and out of the other.
    void held(int rate);
    void did_not_hold(int rate);
    // Takes `rate` out of both lists: what was remembered of it no longer stands.
    void forget(int rate);
    bool empty() const { return proved.empty() && failed.empty(); }
};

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
