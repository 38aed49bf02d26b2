#include "bootloader/session/serial_session.h"

#include "bootloader/flash/attempts.h"
#include "bootloader/flash/differential_writer.h"
#include "bootloader/link/reset.h"
#include "bootloader/link/serial_port.h"

namespace orvanta {

SerialSession::SerialSession(std::shared_ptr<Device> device)
    : device_(std::move(device)), connector_(*device_), reader_(*device_, connector_),
      writer_(*device_, connector_) {}

std::unique_ptr<SerialSession> SerialSession::connect(std::unique_ptr<SerialLink> link,
                                                      int attempts, int baud,
                                                      const LinkPolicy& policy) {
    // Unless the policy names the bridge, the port's own USB id tells where the rate ladder
    // starts.
    LinkPolicy used = policy;
    if (!used.bridge && used.transfer_rates.empty())
        used.bridge = link->usb_id();
    auto device = Connector::open(std::move(link), attempts, baud, used);
    return std::make_unique<SerialSession>(std::move(device));
}

Capabilities SerialSession::capabilities() const {
    return Capabilities::of(device_->state().stub(), device_->facts.flash_size.has_value(),
                            device_->policy.skip_unchanged);
}

void SerialSession::_require_usable() const {
    if (retired_)
        throw BootloaderError(ErrorKind::Unsupported,
                              QStringLiteral("This loader session was replaced by the flasher "
                                             "stub session on %1")
                                  .arg(device_->port()));
    if (device_->state().closed() || !device_->conn.link().is_open())
        throw BootloaderError(ErrorKind::PortUnavailable,
                              QStringLiteral("Serial port %1 is closed").arg(device_->port()));
}

void SerialSession::resync() {
    _require_usable();
    reader_.invalidate();
    if (!device_->sync(attempts::SYNC_TRIES).answered)
        throw BootloaderError(ErrorKind::LinkLost,
                              QStringLiteral("The chip on %1 stopped answering SYNC: check the "
                                             "cable, then reconnect")
                                  .arg(device_->port()),
                              protocol::Op::SYNC);
}

QString SerialSession::describe_chip() {
    _require_usable();
    auto& facts = device_->facts;
    if (facts.description)
        return *facts.description;
    const auto& chip = chips::facts(facts.family);
    chips::DescriptionWords words{};
    for (std::size_t i = 0; i < words.size(); ++i)
        if (chip.description_regs[i] != 0)
            words[i] = device_->read_reg_stable(chip.description_regs[i]);
    facts.description = chip.describe(words);
    return *facts.description;
}

QByteArray SerialSession::read_factory_mac() {
    _require_usable();
    return device_->factory_mac();
}

std::uint32_t SerialSession::read_jedec_id() {
    _require_usable();
    return device_->read_flash_id_stable();
}

std::optional<std::uint32_t> SerialSession::flash_size() {
    return device_->facts.flash_size;
}

std::optional<std::uint32_t> SerialSession::flash_part_size() {
    const auto& facts = device_->facts;
    if (facts.part_size && facts.flash_size && *facts.part_size > *facts.flash_size)
        return facts.part_size;
    return std::nullopt;
}

std::optional<SecurityFacts> SerialSession::security() {
    const auto& s = device_->facts.security;
    if (!s)
        return std::nullopt;
    return SecurityFacts{s->flash_encryption, s->secure_boot, s->secure_download};
}

void SerialSession::_require_within_reach(std::uint32_t offset, std::uint32_t length) const {
    const auto& facts = device_->facts;
    if (!facts.part_size || !facts.flash_size || *facts.part_size <= *facts.flash_size)
        return;
    if (std::uint64_t(offset) + length <= *facts.flash_size)
        return;
    constexpr std::uint32_t MB = 1024 * 1024;
    throw BootloaderError(
        ErrorKind::Unsupported,
        QStringLiteral("The flash of the chip on %1 holds %2 MB, but its %3 addresses only the "
                       "first %4 MB (24-bit addresses): the range at %5 (%6 bytes) is out of its "
                       "reach, and asking for it would return the start of the flash instead")
            .arg(device_->port())
            .arg(*facts.part_size / MB)
            .arg(device_->state().stub() ? QStringLiteral("flasher stub")
                                         : QStringLiteral("ROM loader"))
            .arg(*facts.flash_size / MB)
            .arg(hex32(offset))
            .arg(length));
}

bool SerialSession::has_crystal_mhz() const {
    return device_->facts.crystal_mhz.has_value();
}

int SerialSession::crystal_mhz() {
    if (!device_->facts.crystal_mhz)
        throw BootloaderError(ErrorKind::Unsupported,
                              QStringLiteral("The crystal frequency of the chip on %1 is not "
                                             "known in this session")
                                  .arg(device_->port()));
    return *device_->facts.crystal_mhz;
}

std::unique_ptr<BootloaderSession> SerialSession::start_stub() {
    _require_usable();
    reader_.invalidate();
    if (!device_->state().stub())
        connector_.start_stub();
    else
        connector_.raise_running_stub();
    retired_ = true;
    return std::make_unique<SerialSession>(device_);
}

QByteArray SerialSession::read_region(std::uint32_t offset, std::uint32_t length) {
    _require_usable();
    _require_within_reach(offset, length);
    return reader_.read(offset, length);
}

void SerialSession::read_unchanged_from(EarlierCopy copy) {
    _require_usable();
    reader_.use_earlier_copy(std::move(copy));
}

void SerialSession::erase_all() {
    _require_usable();
    reader_.forget_flash();
    writer_.erase_all();
}

void SerialSession::begin_write(std::uint32_t offset, std::uint32_t size) {
    _require_usable();
    _require_within_reach(offset, size);
    reader_.forget_flash();
    writer_.begin(offset, size);
}

void SerialSession::write_block(const QByteArray& data, std::uint32_t seq) {
    _require_usable();
    writer_.write_block(data, seq);
}

void SerialSession::end_write() {
    _require_usable();
    writer_.end();
}

WriteProof SerialSession::write_image(std::uint32_t offset, const QByteArray& image,
                                      const WriteProgress& progress) {
    _require_usable();
    const auto& flash_size = device_->facts.flash_size;
    if (!writes_changed_regions(device_->state().stub(), flash_size, offset,
                                std::uint64_t(image.size())))
        throw changed_regions_refused();
    reader_.forget_flash();
    return DifferentialWriter(*device_, connector_, *flash_size).write(offset, image, progress);
}

WriteProof SerialSession::write_range(std::uint32_t offset, const QByteArray& image,
                                      const WriteProgress& progress) {
    _require_usable();
    const auto& flash_size = device_->facts.flash_size;
    if (!writes_changed_regions(device_->state().stub(), flash_size, offset,
                                std::uint64_t(image.size())))
        throw changed_regions_refused();
    reader_.forget_flash();
    return DifferentialWriter(*device_, connector_, *flash_size)
        .write_range(offset, image, progress);
}

QByteArray SerialSession::flash_md5(std::uint32_t offset, std::uint32_t length) {
    _require_usable();
    _require_within_reach(offset, length);
    // Every byte of [0, length) came through this session's stub reads, each window proved by a
    // digest of the chip's own, and nothing was written since: their MD5 is the one the chip
    // would compute. A write forgets that record (FlashReader::forget_flash).
    if (offset == 0)
        if (const auto digest = reader_.verified_md5(length))
            return *digest;
    return device_->flash_md5(offset, length);
}

void SerialSession::hard_reset() {
    if (device_->state().closed() || !device_->conn.link().is_open())
        return;
    reader_.invalidate();
    // The reset may not reach the chip (no wiring on the board): leave it at the connect rate.
    device_->return_to_connect_rate();
    // An ESP32-S3 that entered the loader over USB would otherwise come back into it.
    if (device_->restart_firmware())
        device_->firmware_started();
}

bool SerialSession::is_open() const {
    return !retired_ && !device_->state().closed() && device_->conn.link().is_open();
}

void SerialSession::close() noexcept {
    device_->close();
}

// The product's way to a session: the real serial port.
std::unique_ptr<BootloaderSession> open_session(const QString& port, int attempts, int baud) {
    return open_session_with(port, attempts, baud, LinkPolicy{});
}

std::unique_ptr<BootloaderSession> open_session_with(const QString& port, int attempts, int baud,
                                                     const LinkPolicy& policy) {
    return SerialSession::connect(make_serial_link(port), attempts, baud, policy);
}

SessionFactory session_factory(LinkPolicy policy) {
    return [policy = std::move(policy)](const QString& port, int attempts, int baud) {
        return open_session_with(port, attempts, baud, policy);
    };
}

} // namespace orvanta
