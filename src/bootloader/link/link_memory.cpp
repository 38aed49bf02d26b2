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

bool BridgeRates::proved_with(int rate, const QString& chip) const {
    const auto it = proved_by.find(rate);
    return !chip.isEmpty() && has_proved(rate) && it != proved_by.end() && it->second == chip;
}

void BridgeRates::held(int rate, const QString& chip) {
    remove(failed, rate);
    failures.erase(rate);
    insert_sorted(proved, rate);
    if (chip.isEmpty())
        proved_by.erase(rate);
    else
        proved_by[rate] = chip;
}

void BridgeRates::did_not_hold(int rate, const QString& chip, bool lost) {
    remove(proved, rate);
    proved_by.erase(rate);
    insert_sorted(failed, rate);
    failures[rate] = Failure{chip, 0, lost};
}

void BridgeRates::forget(int rate) {
    remove(proved, rate);
    remove(failed, rate);
    proved_by.erase(rate);
    failures.erase(rate);
}

void BridgeRates::connected() {
    for (const int rate : failed)
        ++failures[rate].connections;
}

bool retry_due(const BridgeRates& rates, int rate, const QString& chip, bool reset_works) {
    if (!rates.has_failed(rate))
        return true;
    const auto it = rates.failures.find(rate);
    const BridgeRates::Failure failure =
        it == rates.failures.end() ? BridgeRates::Failure{} : it->second;
    if (!failure.chip.isEmpty() && !chip.isEmpty() && failure.chip != chip)
        return true;
    if (!reset_works)
        return false;
    // The connection that made the failure counts none; the tenth one after it tries again.
    return failure.connections >= RETRY_FAILED_AFTER;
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
