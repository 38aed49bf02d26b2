#include "bootloader/link/reset.h"

#include <QtGlobal>

#include <algorithm>

namespace orvanta {

using namespace std::chrono_literals;

namespace {
constexpr auto RESET_HOLD = 100ms;
} // namespace

std::vector<ResetStrategy> reset_strategies() {
#ifdef Q_OS_WIN
    return {{ResetKind::Classic, 50ms}, {ResetKind::Classic, 550ms}};
#else
    return {{ResetKind::UnixTight, 50ms},
            {ResetKind::UnixTight, 550ms},
            {ResetKind::Classic, 50ms},
            {ResetKind::Classic, 550ms}};
#endif
}

PortKind port_kind(const std::optional<UsbId>& id) {
    const UsbPort* port = id ? usb_ports::find(id->vendor, id->product) : nullptr;
    return port ? port->kind : PortKind::Bridge;
}

bool may_vanish_on_reset(PortKind kind, const QString& port_name) {
    if (is_native(kind))
        return true;
    const QString name = port_name.section(QLatin1Char('/'), -1);
    return name.startsWith(QLatin1String("ttyACM")) ||
           name.startsWith(QLatin1String("cu.usbmodem"));
}

std::vector<ResetStrategy> reset_strategies(PortKind kind) {
    if (kind == PortKind::UsbSerialJtag)
        return {{ResetKind::UsbSerialJtag, 100ms}};
    return reset_strategies();
}

std::vector<ResetStrategy> strategies_for_attempt(int attempt, int attempts, PortKind kind) {
    const auto all = reset_strategies(kind);
    const int n = int(all.size());
    attempts = std::max(1, attempts);
    if (attempts >= n)
        return {all[std::size_t(attempt % n)]};
    // attempt i takes [i*n/attempts, (i+1)*n/attempts): every strategy once over the attempts.
    const int i = attempt % attempts;
    return {all.begin() + i * n / attempts, all.begin() + (i + 1) * n / attempts};
}

AttemptOutcome reset_and_try(ModemLines& lines, int attempt, int attempts, PortKind kind,
                             const std::function<bool()>& answered) {
    AttemptOutcome outcome;
    for (const auto& strategy : strategies_for_attempt(attempt, attempts, kind)) {
        if (!reset_into_download(lines, strategy))
            break; // no modem lines: nothing more to try in this attempt
        outcome.reset = true;
        if (answered()) {
            outcome.answered = true;
            return outcome;
        }
    }
    if (!outcome.reset)
        outcome.answered = answered();
    return outcome;
}

namespace {
// usbser.sys only sends a control-line request when DTR is written, so every RTS change is
// followed by writing DTR again with its current value.
bool set_rts_then_dtr(ModemLines& lines, bool rts, bool dtr) {
    return lines.set_rts(rts) && lines.set_dtr(dtr);
}

bool classic(ModemLines& lines, std::chrono::milliseconds boot_hold) {
    if (!lines.set_dtr(false)) // BOOT high
        return false;
    if (!set_rts_then_dtr(lines, true, false)) // EN low: in reset
        return false;
    lines.pause(RESET_HOLD);
    if (!lines.set_dtr(true)) // BOOT low
        return false;
    if (!set_rts_then_dtr(lines, false, true)) // EN high with BOOT low: download mode
        return false;
    lines.pause(boot_hold);
    return lines.set_dtr(false);
}

// Both lines change together, so the chip never sees the (asserted, asserted) glitch that the
// classic sequence relies on the EN capacitor to hide.
bool unix_tight(ModemLines& lines, std::chrono::milliseconds boot_hold) {
    if (!lines.set_dtr_rts(false, false))
        return false;
    if (!lines.set_dtr_rts(true, true) || !lines.set_dtr_rts(false, true))
        return false;
    lines.pause(RESET_HOLD);
    if (!lines.set_dtr_rts(true, false))
        return false;
    lines.pause(boot_hold);
    if (!lines.set_dtr_rts(false, false))
        return false;
    return lines.set_dtr(false);
}
// The request must still stand when the reset comes: from (1,0) the lines go to the reset
// state (0,1) through (1,1), which the peripheral ignores, never through (0,0), which would
// withdraw it. As everywhere, DTR is written after each RTS change: on Windows the chip sees
// only the pairs that a DTR write sends, and without the last one it would stay in reset.
bool usb_serial_jtag(ModemLines& lines, std::chrono::milliseconds hold) {
    if (!set_rts_then_dtr(lines, false, false)) // (0,0): idle, no request
        return false;
    lines.pause(hold);
    if (!lines.set_dtr(true) || !set_rts_then_dtr(lines, false, true)) // (1,0): download next
        return false;
    lines.pause(hold);
    if (!set_rts_then_dtr(lines, true, true)) // (1,1): nothing, the request stands
        return false;
    if (!lines.set_dtr(false) || !set_rts_then_dtr(lines, true, false)) // (0,1): reset
        return false;
    lines.pause(hold);
    return lines.set_dtr(false) && set_rts_then_dtr(lines, false, false); // into the loader
}
} // namespace

bool reset_into_download(ModemLines& lines, const ResetStrategy& strategy) {
    switch (strategy.kind) {
    case ResetKind::Classic:
        return classic(lines, strategy.boot_hold);
    case ResetKind::UnixTight:
        return unix_tight(lines, strategy.boot_hold);
    case ResetKind::UsbSerialJtag:
        return usb_serial_jtag(lines, strategy.boot_hold);
    }
    return false;
}

bool reset_into_firmware(ModemLines& lines, PortKind kind) {
    constexpr auto USB_OTG_HOLD = 200ms;
    const auto hold = kind == PortKind::UsbOtg ? USB_OTG_HOLD : RESET_HOLD;
    // DTR stays released, so the boot pin is high when EN rises and the chip boots from flash.
    if (!set_rts_then_dtr(lines, true, false))
        return false;
    lines.pause(hold);
    if (!set_rts_then_dtr(lines, false, false))
        return false;
    if (kind == PortKind::UsbOtg)
        lines.pause(USB_OTG_HOLD);
    return true;
}

} // namespace orvanta
