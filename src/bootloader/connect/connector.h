#pragma once
// Reaching the chip: resets into the download mode, SYNC, chip identification, flash attach and
// geometry, the flasher stub upload, and the line rate the stub runs at. Works on a Device from
// the thread that uses it; every step is bounded by its command's timeout. Failures throw
// BootloaderError whose text says what was seen and what to do.

#include "bootloader/flash/recovery.h"
#include "bootloader/loader/device.h"

#include <memory>

namespace orvanta {

// The Recovery the flash reader and writers use on this connection.
class Connector final : public Recovery {
public:
    explicit Connector(Device& device) : device_(device) {}

    // Opens the link at `baud` and connects: up to `attempts` tries, each with a reset where the
    // port has modem lines; then identifies the chip and attaches its flash.
    static std::shared_ptr<Device> open(std::unique_ptr<SerialLink> link, int attempts, int baud,
                                        const LinkPolicy& policy);

    // Uploads and starts the stub, then raises the line through the policy's rate ladder: each
    // rung is proved before use, a failed one steps down to the next, and a chip lost at a rung
    // is reset and given the stub again. Reports the chosen rate in one line. Throws when no
    // stub could be started; the ROM loader is usable again then, or, when the chip answers the
    // ROM no more either, the error is LinkLost.
    void start_stub();
    // A stub that already ran when the session connected (a board without reset wiring keeps
    // it): its line is raised the same way. Nothing when it runs above the connect rate.
    void raise_running_stub();
    // The stub's line one rung lower than now (the connect rate below the last rung), proved
    // the same way; for a transfer that keeps failing at its rate. False when there is no
    // lower rate. Throws when the chip is lost and cannot be given the stub again.
    bool step_down() override;
    bool resync(int tries) override { return device_.sync(tries).answered; }

private:
    void _connect(int attempts);
    // After a connect that nothing answered: a stub an earlier run left at a raised rate is
    // looked for at the rates it may be at, and brought back to the connect rate. True when
    // one answered.
    bool _find_stub_elsewhere();
    void _reopen();
    // Identifies the chip and its flash, in the steps below, and tells the loader the size.
    // With `raise_rom`, the ROM is moved to the rate the stub will be carried at (_raise_rom)
    // before the flash is looked at.
    void _identify(bool raise_rom = false);
    // The family by its magic word, else by GET_SECURITY_INFO; throws for an unknown chip and
    // for one in Secure Download Mode.
    chips::Family _detect_family();
    std::optional<chips::Family> _family_from_security_info();
    // Says at once what a chip in Secure Download Mode does not allow, and why.
    [[noreturn]] void _refuse_secure_download(std::optional<chips::Family> family) const;
    // Flash encryption, secure boot and Secure Download Mode: GET_SECURITY_INFO where the ROM
    // has it, else the eFuses; nothing where neither answers.
    std::optional<chips::Security> _read_security();
    // The ESP32's custom flash pads from eFuse (0 for the default pins).
    std::uint32_t _esp32_spi_attach_config();
    void _attach_flash_rom();
    std::optional<int> _crystal_mhz();
    // The flash reset, its id (two reads agreeing) and its size by the id or SFDP.
    void _read_flash_geometry();
    // Native USB: the watchdogs quieted on USB-Serial/JTAG, after every reset into the loader.
    void _prepare_port();
    // The port kind from the ROM's own record of the port it serves, wherever it can be read;
    // the USB id only guessed it.
    void _port_kind_from_rom();
    // Opens the link at `baud`. A port that may vanish on a reset is waited for first, and
    // again when it is gone by the time it is opened, until commands::PORT_RETURN has passed.
    void _open_link(int baud);
    // Waits until `deadline` for a native port that went away with a reset; says so on the
    // console. Throws PortUnavailable when it does not come back.
    void _await_port(Clock::time_point deadline);
    void _set_flash_params();
    // An XMC part that did not start up, told by `flash_id`, is started (Device); true when
    // its start-up sequence ran and its id is to be read again.
    bool _start_xmc_flash(std::uint32_t flash_id);
    void _start_stub_with_retry();
    // Why this chip cannot be given the stub, when it cannot.
    std::optional<QString> _stub_refusal() const;
    enum class RomRate { Stayed, Raised, Reconnected };
    // Moves the ROM loader to the rung the stub is to run at before the stub is sent, where
    // the rule of _planned_rungs allows it. A ROM that does not answer there is reset,
    // connected and identified again at the connect rate (Reconnected).
    RomRate _raise_rom(const BridgeRates& known, const std::vector<int>& rungs);
    // Resets the chip and connects and identifies it again at the connect rate.
    void _back_to_connect_rate();
    void _upload_stub();
    // The ESP32-S3's way to the stub with secure boot on: through the ROM's flash-read pointer
    // at `hook`, set to `entry` for one READ_FLASH_SLOW.
    void _run_stub_through_rom_hook(std::uint32_t hook, std::uint32_t entry);
    void _prepare_stub();
    enum class Rung { Held, Failed, Refused };
    enum class Proof { Held, CommandsOnly, None };
    // Moves the line through `rungs` until one holds; with `raise`, a rung at or below the
    // rate in use ends the search. What each rung did is added to `known`, what was remembered
    // of this bridge, and remembered.
    void _climb(BridgeRates known, const std::vector<int>& rungs, bool raise);
    // The rungs of the ladder this session may try (see the rule at _planned_rungs).
    std::vector<int> _planned_rungs(const BridgeRates& known) const;
    // The chip's MAC read for the memory (where it can be read), and its name there: upper-case
    // hexadecimal, empty while unknown.
    void _learn_chip();
    QString _chip() const;
    // One more connection behind this bridge, for the failures it remembers.
    void _count_connection();
    QString _bridge_key() const;
    BridgeRates _recall() const;
    void _remember(const BridgeRates& rates) const;
    Rung _try_rate(int baud);
    Proof _prove_rate();
    // Whether the chip answers a register read at the link's new rate (asked again once when
    // the answer was damaged).
    bool _answers_probe();
    // Reads what is still on its way from the chip until the line is quiet, and drops it.
    void _drain();
    void _restart_stub(int lost_baud);
    // Whether the ROM loader answers again.
    bool _recover_rom() noexcept;
    QString _no_connection_text(int attempts, qint64 received) const;

    Device& device_;
};

} // namespace orvanta
