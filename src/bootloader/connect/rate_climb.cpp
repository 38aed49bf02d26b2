#include "bootloader/connect/connector.h"

#include "bootloader/flash/attempts.h"
#include "bootloader/flash/flash_reader.h"

#include <QDebug>

#include <algorithm>

// The rate climb: the ROM raised to the rung the stub will be carried at, the rungs a session
// may try, each rung switched to and proved with a flash read, and what the ladder found
// remembered.

namespace orvanta {

void Connector::raise_running_stub() {
    if (!device_.state().stub() || device_.conn.link().baud() != device_.policy.connect_baud)
        return;
    _learn_chip();
    const BridgeRates known = _recall();
    _climb(known, _planned_rungs(known), true);
}

// The stub image is the largest thing a session sends before the stub runs (about 0.6 s at
// 115200), the flash's id and size the most commands. Where the rule below allows the rung the
// stub will run at anyway, the ROM is moved there once the chip is known (before its flash is
// looked at) and carries the image at that rate; the stub keeps the UART as the ROM left it, so
// the climb then has nothing left to do. Only a rung remembered as proved on this bridge is
// used, and only after a reset was seen to work: a ROM that garbles at it (its clock estimate
// off by more than its calibration says), or does not take the stub there, is reset and reached
// at the connect rate again, where a ROM that runs no stub goes on with the work.
Connector::RomRate Connector::_raise_rom(const BridgeRates& known, const std::vector<int>& rungs) {
    auto& link = device_.conn.link();
    // (The ESP32's and ESP32-S2's stub set the divider again when they start: their image is
    // carried all the same and the stub met at the connect rate, where the climb takes it.)
    if (!device_.state().reset_works || device_.state().port_kind != PortKind::Bridge ||
        device_.state().stub())
        return RomRate::Stayed;
    std::optional<int> top;
    for (const int rate : rungs)
        if (known.has_proved(rate) && rate > link.baud() && (!top || rate > *top))
            top = rate;
    if (!top)
        return RomRate::Stayed;
    const int old = link.baud();
    bool asked = false;
    try {
        const auto& clock = chips::facts(device_.facts.family).rom_clock;
        std::uint32_t word = std::uint32_t(*top);
        if (clock.calibration_reg != 0)
            word = chips::rom_baud_word(*top, device_.read_reg(clock.calibration_reg),
                                        device_.read_reg(clock.ck8m_reg));
        asked = true;
        const auto status = device_.run(commands::change_baudrate(int(word), 0));
        if (status.kind == protocol::Status::Kind::Failed)
            return RomRate::Stayed; // refused: the ROM stays at the connect rate
        device_.settle_at(*top);
        if (_answers_probe())
            return RomRate::Raised;
    } catch (const BootloaderError& e) {
        if (!e.is_line_fault() && e.kind() != ErrorKind::PortUnavailable)
            throw;
        if (!asked) {
            link.set_baud(old);
            return RomRate::Stayed;
        }
    }
    qInfo().noquote() << QStringLiteral("The ROM loader on %1 did not answer at %2 baud; the chip "
                                        "is reset and given the flasher stub at %3 baud")
                             .arg(device_.port())
                             .arg(*top)
                             .arg(old);
    _back_to_connect_rate();
    return RomRate::Reconnected;
}

// The rule that never strands a chip: a rung above the highest rate that every bridge of this
// USB id carries is tried only when a failure there can be recovered, or is not expected. That
// is when a reset was seen to work in this session (the ROM's boot message came after it), so
// a chip lost at the rung is reset and given the stub again; or when this same chip (its MAC)
// proved the rung behind this bridge. Another board behind the same bridge (every CH340 shares
// one key) may lack the reset wiring or sit on a worse line: what a board with a reset proved
// does not count for it. A board whose reset lines do nothing keeps the stub at whatever rate
// it was moved to, and at a rate the line does not carry nothing reaches it again until it is
// power-cycled. Remembered rungs also save time: the climb starts at the highest rate proved
// before and passes by the ones that failed, until retry_due says a failed one is worth trying
// again (another chip behind the bridge, or the tenth connection since where a reset works).
std::vector<int> Connector::_planned_rungs(const BridgeRates& known) const {
    const int safe = LinkPolicy::safe_rate(device_.policy.bridge);
    const bool recoverable = device_.state().reset_works;
    const QString chip = _chip();
    const auto counts = [&](int rate) {
        return known.has_proved(rate) &&
               (rate <= safe || recoverable || known.proved_with(rate, chip));
    };
    std::optional<int> top;
    const auto ladder = device_.policy.rate_ladder();
    for (const int rate : ladder)
        if (counts(rate) && (!top || rate > *top))
            top = rate;
    std::vector<int> rungs;
    for (const int rate : ladder) {
        if (counts(rate)) {
            rungs.push_back(rate);
            continue;
        }
        if ((top && rate > *top) || (rate > safe && !recoverable) ||
            !retry_due(known, rate, chip, recoverable))
            continue;
        rungs.push_back(rate);
    }
    return rungs;
}

void Connector::_learn_chip() {
    try {
        device_.factory_mac();
    } catch (const BootloaderError&) {
        // Unknown, the chip counts as another one: nothing it alone proved is used.
    }
}

QString Connector::_chip() const {
    return device_.facts.mac ? QString::fromLatin1(device_.facts.mac->toHex().toUpper())
                             : QString();
}

void Connector::_count_connection() {
    BridgeRates known = _recall();
    if (known.failed.empty())
        return;
    known.connected();
    _remember(known);
}

QString Connector::_bridge_key() const {
    const auto& link = device_.conn.link();
    return bridge_key(device_.policy.bridge, link.usb_serial_number(), device_.port());
}

BridgeRates Connector::_recall() const {
    if (!device_.policy.memory)
        return {};
    try {
        return device_.policy.memory->recall(_bridge_key());
    } catch (...) {
        return {};
    }
}

void Connector::_remember(const BridgeRates& rates) const {
    if (device_.policy.memory)
        device_.policy.memory->remember(_bridge_key(), rates);
}

bool Connector::step_down() {
    const int now = device_.conn.link().baud();
    std::vector<int> lower;
    for (const int rate : device_.policy.rate_ladder())
        if (rate < now)
            lower.push_back(rate);
    if (device_.policy.connect_baud < now)
        lower.push_back(device_.policy.connect_baud);
    if (lower.empty())
        return false;
    // The rate that kept failing transfers is no longer one to start at.
    BridgeRates known = _recall();
    if (known.has_proved(now)) {
        known.did_not_hold(now, _chip());
        _remember(known);
    }
    _climb(known, lower, false);
    return device_.conn.link().baud() < now;
}

void Connector::_climb(BridgeRates known, const std::vector<int>& rungs, bool raise) {
    auto& link = device_.conn.link();
    // Every rung is tried until one holds: the ladder is short, and a line left at the connect
    // rate while lower rungs were untried costs far more than their proofs.
    QStringList refused;
    QStringList failed;
    const BridgeRates before = known;
    const QString chip = _chip();
    for (const int rate : rungs) {
        if (link.baud() == rate || (raise && link.baud() > rate))
            break;
        Rung rung = Rung::Failed;
        try {
            rung = _try_rate(rate);
        } catch (const BootloaderError&) {
            // The chip was lost at the rung and could not be started again: that is remembered
            // before the error goes on, so the next run does not lose it there again.
            known.did_not_hold(rate, chip, true);
            _remember(known);
            throw;
        }
        if (rung == Rung::Held) {
            known.held(rate, chip);
            break;
        }
        // A rate that fails is remembered as failed, whether or not it was proved before.
        known.did_not_hold(rate, chip);
        (rung == Rung::Refused ? refused : failed).append(QString::number(rate));
    }
    if (!(known == before))
        _remember(known);
    if (!device_.policy.report)
        return;
    QStringList notes;
    if (!refused.isEmpty())
        notes.append(QStringLiteral("the serial driver refused %1 baud")
                         .arg(refused.join(QStringLiteral(" and "))));
    if (!failed.isEmpty())
        notes.append(
            QStringLiteral("%1 baud did not hold").arg(failed.join(QStringLiteral(" and "))));
    QString line = QStringLiteral("Line rate: %1 baud").arg(link.baud());
    if (!notes.isEmpty())
        line += QStringLiteral(" (%1)").arg(notes.join(QStringLiteral("; ")));
    device_.policy.report(line);
}

Connector::Rung Connector::_try_rate(int baud) {
    auto& link = device_.conn.link();
    const int old = link.baud();
    // The driver is asked first: a rate it refuses is passed by before the chip is told.
    try {
        link.set_baud(baud);
        link.set_baud(old);
    } catch (const BootloaderError& e) {
        if (e.kind() != ErrorKind::PortUnavailable)
            throw;
        link.set_baud(old);
        return Rung::Refused;
    }
    bool refused = false;
    bool switched = false; // the chip acknowledged the change: it is at the new rate now
    try {
        // The stub answers at the old rate and switches afterwards. A refusal leaves it where
        // it is; an answer the line damaged leaves it open, like a lost one.
        const auto status = device_.run(commands::change_baudrate(baud, old));
        if (status.kind == protocol::Status::Kind::Failed)
            return Rung::Failed;
        switched = status.ok();
    } catch (const BootloaderError& e) {
        // A lost answer leaves it open whether the chip switched; the proof below tells.
        if (!e.is_line_fault())
            throw;
    }
    try {
        device_.settle_at(baud);
    } catch (const BootloaderError& e) {
        if (e.kind() != ErrorKind::PortUnavailable)
            throw;
        refused = true;
    }
    Proof proof = Proof::None;
    if (!refused) {
        device_.conn.take_received_count();
        proof = _prove_rate();
        if (proof == Proof::Held)
            return Rung::Held;
        // Bytes came back, so the chip is at the rung and the line damaged what it said: it is
        // asked again there (and proved once more when its first answer was lost), instead of
        // being taken for lost, which only a reset would mend.
        if (proof == Proof::None && device_.conn.take_received_count() > 0) {
            _drain();
            if (device_.sync(attempts::CHECK_SYNC_TRIES).answered) {
                proof = _prove_rate();
                if (proof == Proof::Held)
                    return Rung::Held;
                proof = Proof::CommandsOnly;
            }
        }
        if (proof == Proof::CommandsOnly) {
            // Commands get through but a read window does not: ask the chip back.
            try {
                device_.run(commands::change_baudrate(old, baud));
            } catch (const BootloaderError& e) {
                if (!e.is_line_fault())
                    throw;
            }
        }
        device_.settle_at(old);
    }
    // The chip may never have switched, or have come back; else only a reset reaches it. A
    // chip that acknowledged the change and then never answered is known to be out of reach.
    const bool unreachable = switched && proof == Proof::None;
    if (!unreachable) {
        const auto r = device_.sync(attempts::CHECK_SYNC_TRIES);
        if (r.answered && r.stub)
            return refused ? Rung::Refused : Rung::Failed;
    }
    _restart_stub(baud);
    return refused ? Rung::Refused : Rung::Failed;
}

bool Connector::_answers_probe() {
    for (int i = 0; i < attempts::RATE_PROBES; ++i) {
        try {
            std::uint32_t value = 0;
            if (device_.run(commands::read_reg_probe(chips::CHIP_DETECT_MAGIC_REG), &value).ok())
                return true;
        } catch (const BootloaderError& e) {
            if (!e.is_line_fault())
                throw;
            // Silence at a new rate is a line that does not carry it; only a damaged answer
            // is worth asking again.
            if (e.kind() == ErrorKind::NoReply)
                return false;
        }
    }
    return false;
}

Connector::Proof Connector::_prove_rate() {
    if (!_answers_probe())
        return Proof::None;
    const std::uint32_t length =
        std::min(commands::RATE_PROOF_BYTES, device_.facts.flash_size.value_or(4096));
    // The proof's reader may resync but never steps the line down: the rung under proof is
    // what is in question, and the ladder itself moves on when it fails.
    class ProofRecovery final : public Recovery {
    public:
        explicit ProofRecovery(Device& device) : device_(device) {}
        bool resync(int tries) override { return device_.sync(tries).answered; }
        bool step_down() override { return false; }

    private:
        Device& device_;
    } recovery(device_);
    for (int attempt = 0; attempt < attempts::RATE_PROOFS; ++attempt) {
        try {
            FlashReader(device_, recovery).read_window(0, length);
            return Proof::Held;
        } catch (const BootloaderError& e) {
            // A damaged or lost reply fails this rung, never the stub, whatever kind the reader
            // gave it; only a port that went away ends the ladder.
            if (e.kind() == ErrorKind::PortUnavailable)
                throw;
        }
        _drain();
        if (!device_.sync(attempts::CHECK_SYNC_TRIES).answered)
            return Proof::None;
    }
    return Proof::CommandsOnly;
}

void Connector::_drain() {
    auto& conn = device_.conn;
    const auto until = Clock::now() + commands::RATE_PROOF_DRAIN;
    while (conn.read_frame(std::min(until, Clock::now() + commands::SYNC_DRAIN))) {
    }
    conn.discard_input();
}

} // namespace orvanta
