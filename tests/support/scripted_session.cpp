#include "scripted_session.h"

#include "bootloader/chip/chips.h"

#include <QCryptographicHash>

namespace orvanta::testing {

void FakeDevice::log(const QString& line) {
    std::lock_guard lock(mutex_);
    calls_.append(line);
}

QStringList FakeDevice::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeDevice::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

ScriptedSession::ScriptedSession(std::shared_ptr<FakeDevice> device, bool stub, QString port,
                                 std::shared_ptr<bool> port_open)
    : device_(std::move(device)), stub_(stub), port_(std::move(port)),
      port_open_(std::move(port_open)) {}

namespace {

// The kind the serial session gives where `operation` fails.
ErrorKind default_kind(const QString& operation, bool stub) {
    // The ROM's reader gives up as on damage; the stub's finds that the chip stopped answering.
    if (operation == QStringLiteral("read_region") && !stub) {
        return ErrorKind::DamagedReply;
    }
    static const QHash<QString, ErrorKind> kinds{
        {QStringLiteral("resync"), ErrorKind::LinkLost},
        {QStringLiteral("read_region"), ErrorKind::LinkLost},
        {QStringLiteral("describe_chip"), ErrorKind::NoReply},
        {QStringLiteral("read_factory_mac"), ErrorKind::NoReply},
        {QStringLiteral("read_jedec_id"), ErrorKind::NoReply},
        {QStringLiteral("start_stub"), ErrorKind::NoReply},
        {QStringLiteral("erase_all"), ErrorKind::Refused},
        {QStringLiteral("begin_write"), ErrorKind::Refused},
        {QStringLiteral("write_block"), ErrorKind::Refused},
        {QStringLiteral("end_write"), ErrorKind::Refused},
        {QStringLiteral("write_image"), ErrorKind::Refused},
        {QStringLiteral("flash_md5"), ErrorKind::Refused},
        {QStringLiteral("hard_reset"), ErrorKind::PortUnavailable},
    };
    return kinds.value(operation, ErrorKind::Unsupported);
}

[[noreturn]] void raise(const Fault& fault, ErrorKind otherwise) {
    throw BootloaderError(fault.kind.value_or(otherwise), fault.text);
}

} // namespace

void ScriptedSession::_call(const QString& name, const QString& arguments,
                            std::optional<std::uint32_t> offset) {
    QString line = (stub_ ? QStringLiteral("stub.") : QString()) + name;
    if (!arguments.isEmpty()) {
        line += QLatin1Char(' ') + arguments;
    }
    device_->log(line);
    if (device_->on_call) {
        device_->on_call(name);
    }
    if (retired_) {
        throw BootloaderError(ErrorKind::Unsupported,
                              QStringLiteral("This loader session was replaced by the flasher "
                                             "stub session on %1")
                                  .arg(port_));
    }
    if (!*port_open_) {
        throw BootloaderError(ErrorKind::PortUnavailable,
                              QStringLiteral("Serial port %1 is closed").arg(port_));
    }
    _meet_line(name, offset);
    const auto failure = device_->failures.constFind(name);
    if (failure != device_->failures.constEnd()) {
        const ErrorKind kind = failure->kind.value_or(default_kind(name, stub_));
        // As the serial session counts it: an erase or a write that went to the chip may have
        // changed the flash, refused in the flash or answered on a faulty line.
        static const QStringList writing{QStringLiteral("erase_all"), QStringLiteral("begin_write"),
                                         QStringLiteral("write_block"), QStringLiteral("end_write"),
                                         QStringLiteral("write_image")};
        if (writing.contains(name) && kind != ErrorKind::Unsupported &&
            kind != ErrorKind::PortUnavailable && kind != ErrorKind::Cancelled) {
            device_->flash_changed = true;
        }
        raise(*failure, kind);
    }
}

void ScriptedSession::_meet_line(const QString& name, std::optional<std::uint32_t> offset) {
    switch (device_->line) {
    case Line::Up:
        return;
    case Line::Silent:
        // The ROM's reader gives up on its 64-byte reads before it knows the chip is gone.
        if (!stub_ && offset) {
            throw BootloaderError(ErrorKind::DamagedReply,
                                  QStringLiteral("Reading flash at 0x%1 failed 3 times: no reply")
                                      .arg(*offset, 8, 16, QLatin1Char('0')),
                                  std::nullopt, offset);
        }
        throw BootloaderError(ErrorKind::LinkLost,
                              QStringLiteral("The chip on %1 stopped answering while %2: check "
                                             "the cable and the board's power, then start again")
                                  .arg(port_, name));
    case Line::HungUp:
        // The port stays open as far as the system says; every use of it fails.
        throw BootloaderError(ErrorKind::PortUnavailable,
                              QStringLiteral("Serial port %1 stopped working while %2: the board "
                                             "was unplugged or its USB connection dropped; plug "
                                             "it in again and retry")
                                  .arg(port_, name));
    }
}

void ScriptedSession::resync() {
    _call(QStringLiteral("resync"));
}

QString ScriptedSession::describe_chip() {
    _call(QStringLiteral("describe_chip"));
    return device_->description;
}

QByteArray ScriptedSession::read_factory_mac() {
    _call(QStringLiteral("read_factory_mac"));
    return device_->mac;
}

std::uint32_t ScriptedSession::read_jedec_id() {
    _call(QStringLiteral("read_jedec_id"));
    return device_->jedec_id;
}

Capabilities ScriptedSession::capabilities() const {
    return Capabilities::of(stub_, chips::flash_size_from_jedec(device_->jedec_id).has_value(),
                            device_->skip_unchanged);
}

std::optional<std::uint32_t> ScriptedSession::flash_size() {
    return chips::flash_size_from_jedec(device_->jedec_id);
}

bool ScriptedSession::has_crystal_mhz() const {
    return device_->crystal_mhz.has_value();
}

int ScriptedSession::crystal_mhz() {
    _call(QStringLiteral("crystal_mhz"));
    if (!device_->crystal_mhz) {
        throw BootloaderError(QStringLiteral("This session cannot estimate the crystal"));
    }
    return *device_->crystal_mhz;
}

std::unique_ptr<BootloaderSession> ScriptedSession::start_stub() {
    _call(QStringLiteral("start_stub"));
    if (device_->refuse_stub) {
        // As the serial session when MEM_END brings no greeting: the ROM still answers.
        throw BootloaderError(ErrorKind::NoReply,
                              QStringLiteral("The flasher stub could not be started: no greeting "
                                             "from the stub"));
    }
    retired_ = true;
    return std::make_unique<ScriptedSession>(device_, true, port_, port_open_);
}

QByteArray ScriptedSession::read_region(std::uint32_t offset, std::uint32_t length) {
    _call(QStringLiteral("read_region"), QStringLiteral("%1 %2").arg(offset).arg(length), offset);
    if (qint64(offset) + length > device_->flash.size()) {
        throw BootloaderError(QStringLiteral("Read beyond the end of the flash"));
    }
    QByteArray data = device_->flash.mid(offset, length);
    const auto corrupt = device_->corrupt_read_offset;
    if (corrupt && *corrupt >= offset && *corrupt < offset + length) {
        data[*corrupt - offset] = char(~data[*corrupt - offset]);
    }
    const auto damaged = device_->damaged_read_offset;
    if (damaged && *damaged >= offset && *damaged < offset + length) {
        const std::uint32_t block = *damaged & ~std::uint32_t(4095);
        throw BootloaderError(ErrorKind::DamagedReply,
                              QStringLiteral("Flash data at 0x%1 does not match its MD5")
                                  .arg(block, 8, 16, QLatin1Char('0')),
                              std::nullopt, block);
    }
    if (device_->short_read_offset && *device_->short_read_offset == offset) {
        data.chop(1);
    }
    return data;
}

void ScriptedSession::erase_all() {
    // As the real session: the whole flash is erased before the call returns.
    _call(QStringLiteral("erase_all"));
    _erase(0, device_->flash.size());
}

void ScriptedSession::_erase(qsizetype from, qsizetype to) {
    if (from < to) {
        device_->flash.replace(from, to - from, QByteArray(to - from, char(0xFF)));
        device_->flash_changed = true;
    }
}

void ScriptedSession::begin_write(std::uint32_t offset, std::uint32_t size) {
    _call(QStringLiteral("begin_write"), QStringLiteral("%1 %2").arg(offset).arg(size));
    if (qint64(offset) + size > device_->flash.size()) {
        throw BootloaderError(QStringLiteral("Write beyond the end of the flash"));
    }
    sequence_.begin(offset, size);
}

WriteProof ScriptedSession::write_image(std::uint32_t offset, const QByteArray& image,
                                        const WriteProgress& progress) {
    _call(QStringLiteral("write_image"), QStringLiteral("%1 %2").arg(offset).arg(image.size()));
    if (!writes_changed_regions(stub_, flash_size(), offset, std::uint64_t(image.size()))) {
        throw changed_regions_refused();
    }
    if (qint64(offset) + image.size() > device_->flash.size()) {
        throw BootloaderError(QStringLiteral("Write beyond the end of the flash"));
    }
    // Region by region in order, as the real session settles them: in front of the image
    // erased, then the image in 4096-byte steps (a stop leaves the rest as it was), then the rest
    // erased; the chip's digest of the whole flash is the proof (the real session gives one
    // digest per region or run of changed regions).
    _erase(0, offset);
    for (qsizetype at = 0; at < image.size(); at += 4096) {
        _store(offset + std::uint32_t(at), image.mid(at, 4096));
        if (progress) {
            progress(std::uint32_t(std::min<qsizetype>(at + 4096, image.size())));
        }
    }
    _erase(qsizetype(offset) + image.size(), device_->flash.size());
    const auto size = std::uint32_t(device_->flash.size());
    return WriteProof{{{0, size, _chip_md5(0, size)}}};
}

void ScriptedSession::write_block(const QByteArray& data, std::uint32_t seq) {
    _call(QStringLiteral("write_block"), QStringLiteral("%1 %2").arg(data.size()).arg(seq));
    _store(sequence_.accept(data.size(), seq), data);
}

void ScriptedSession::_store(std::uint32_t at, const QByteArray& data) {
    QByteArray stored = data;
    const auto corrupt = device_->corrupt_write_offset;
    if (corrupt && *corrupt >= at && *corrupt < at + data.size()) {
        stored[*corrupt - at] = char(~stored[*corrupt - at]);
    }
    device_->flash.replace(at, stored.size(), stored);
    device_->flash_changed = true;
}

bool ScriptedSession::flash_changed() const {
    return device_->flash_changed;
}

void ScriptedSession::end_write() {
    _call(QStringLiteral("end_write"));
    sequence_.finish();
}

QByteArray ScriptedSession::flash_md5(std::uint32_t offset, std::uint32_t length) {
    return _chip_md5(offset, length);
}

QByteArray ScriptedSession::_chip_md5(std::uint32_t offset, std::uint32_t length) {
    _call(QStringLiteral("flash_md5"), QStringLiteral("%1 %2").arg(offset).arg(length));
    return QCryptographicHash::hash(device_->flash.mid(offset, length), QCryptographicHash::Md5);
}

void ScriptedSession::hard_reset() {
    // As on a real port, a reset needs only the open port, not a current session.
    device_->log((stub_ ? QStringLiteral("stub.") : QString()) + QStringLiteral("hard_reset"));
    if (device_->on_call) {
        device_->on_call(QStringLiteral("hard_reset"));
    }
    // The modem lines still work to a silent chip, not through an adapter that is gone.
    if (device_->line == Line::HungUp) {
        _meet_line(QStringLiteral("hard_reset"), std::nullopt);
    }
    const auto failure = device_->failures.constFind(QStringLiteral("hard_reset"));
    if (failure != device_->failures.constEnd()) {
        raise(*failure, ErrorKind::PortUnavailable);
    }
}

void ScriptedSession::close() noexcept {
    try {
        device_->log((stub_ ? QStringLiteral("stub.") : QString()) + QStringLiteral("close"));
    } catch (...) {
    }
    *port_open_ = false;
}

SessionFactory scripted_factory(std::shared_ptr<FakeDevice> device, const LinkPolicy& policy) {
    device->skip_unchanged = policy.skip_unchanged;
    return [device](const QString& port, int attempts,
                    int baud) -> std::unique_ptr<BootloaderSession> {
        device->log(QStringLiteral("open %1 %2 %3").arg(port).arg(attempts).arg(baud));
        device->flash_changed = false;
        if (!device->open_errors.isEmpty()) {
            raise(device->open_errors.takeFirst(), ErrorKind::NoReply);
        }
        if (device->open_yields_nothing) {
            return nullptr;
        }
        return std::make_unique<ScriptedSession>(device, false, port);
    };
}

} // namespace orvanta::testing
