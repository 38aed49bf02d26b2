#include "bootloader/link/link_memory.h"

#include "bootloader/chip/usb_ports.h"

#include <algorithm>
#include <functional>
#include <mutex>

namespace orvanta {

namespace {
bool contains(const std::vector<int>& rates, int rate) {
    return std::find(rates.begin(), rates.end(), rate) != rates.end();
}
void remove(std::vector<int>& rates, int rate) {
    rates.erase(std::remove(rates.begin(), rates.end(), rate), rates.end());
}
void insert_sorted(std::vector<int>& rates, int rate) {
    if (contains(rates, rate))
        return;
    rates.push_back(rate);
    std::sort(rates.begin(), rates.end(), std::greater<>());
}

std::mutex& memory_mutex() {
    static std::mutex mutex;
    return mutex;
}
std::shared_ptr<LinkMemory>& memory_slot() {
    static std::shared_ptr<LinkMemory> memory;
    return memory;
}
} // namespace

bool BridgeRates::has_proved(int rate) const {
    return contains(proved, rate);
}

bool BridgeRates::has_failed(int rate) const {
    return contains(failed, rate);
}

void BridgeRates::held(int rate) {
    remove(failed, rate);
    insert_sorted(proved, rate);
}

void BridgeRates::did_not_hold(int rate) {
    remove(proved, rate);
    insert_sorted(failed, rate);
}

void BridgeRates::forget(int rate) {
    remove(proved, rate);
    remove(failed, rate);
}

QString bridge_key(const std::optional<UsbId>& id, const QString& serial_number,
                   const QString& port_name) {
    if (!id)
        return port_name;
    QString key = usb_id_text(id->vendor, id->product);
    if (!serial_number.trimmed().isEmpty())
        key += QLatin1Char(' ') + serial_number.trimmed();
    return key;
}

std::shared_ptr<LinkMemory> default_link_memory() {
    std::lock_guard lock(memory_mutex());
    return memory_slot();
}

void set_default_link_memory(std::shared_ptr<LinkMemory> memory) {
    std::lock_guard lock(memory_mutex());
    memory_slot() = std::move(memory);
}

} // namespace orvanta
