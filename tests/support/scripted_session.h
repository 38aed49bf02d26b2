#pragma once
// A scripted stand-in for a bootloader session, for cases the simulator cannot produce (no
// crystal estimate, any JEDEC code, exact call orders, failures of single operations). One
// FakeDevice is shared by the factory and every session it opens; it records each call as a
// line ("open /dev/ttyFAKE 5 115200", "resync", "stub.read_region 0 4096", ...). Stub sessions
// prefix their calls with "stub.". Thread-safe.

#include "bootloader/bootloader_session.h"
#include "bootloader/flash/write_sequence.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace orvanta::testing {

// A failure to inject: its text and the kind it is thrown with. Without a kind it takes the one
// the serial session gives where that operation fails (see FakeDevice::failures).
struct Fault {
    Fault() = default;
    Fault(const char* text) : text(QString::fromUtf8(text)) {}
    Fault(QString text) : text(std::move(text)) {}
    Fault(ErrorKind kind, QString text) : kind(kind), text(std::move(text)) {}

    std::optional<ErrorKind> kind;
    QString text;
};

// What the line to the chip does, as the serial session meets it.
enum class Line {
    Up,
    Silent, // the chip answers nothing any more: LinkLost (the ROM's reads: DamagedReply)
    HungUp, // the adapter is gone: PortUnavailable on every call, while is_open() stays true
};

struct FakeDevice {
    QByteArray flash = QByteArray(64 * 1024, char(0xFF));
    QByteArray mac = QByteArray::fromHex("aabbcc010203");
    QString description = QStringLiteral("ESP32-D0WD-V3 (revision v3.0)");
    std::uint32_t jedec_id = 0x164020;   // capacity code 0x16: 4 MiB
    std::optional<int> crystal_mhz = 40; // nothing: the session cannot estimate it
    bool refuse_stub = false;
    // The link policy's consent to a write of only the changed regions, as the factory was
    // given it (LinkPolicy::skip_unchanged).
    bool skip_unchanged = true;

    // Opens that fail, in order (one per attempt); once used up, opens succeed. By default
    // NoReply, as from a chip that did not answer SYNC within the attempts.
    QList<Fault> open_errors;
    bool open_yields_nothing = false;
    // Operation name ("resync", "read_jedec_id", "crystal_mhz", "erase_all", "write_block",
    // "flash_md5", ...) -> the failure thrown on every call of it. By default of the serial
    // session's kind there: LinkLost for resync and the stub's read_region (it has retried and
    // the chip no longer answers SYNC), DamagedReply for the ROM's read_region (its reader gives
    // up after its attempts), NoReply for the chip's facts and start_stub (no greeting),
    // Refused for erase_all, begin_write, write_block, end_write, write_image and flash_md5 (the
    // chip answered with a failure status), PortUnavailable for hard_reset (the modem lines could
    // not be set), Unsupported for crystal_mhz.
    QHash<QString, Fault> failures;
    // From the next call on, every session on this device meets `line` (hard_reset meets only
    // a hang-up: the modem lines still reach a silent chip).
    Line line = Line::Up;
    // Damage on the way, with the chip's own digests staying true.
    std::optional<std::uint32_t> corrupt_read_offset;  // a read covering it gets one byte flipped
    std::optional<std::uint32_t> short_read_offset;    // a read starting there loses its last byte
    std::optional<std::uint32_t> corrupt_write_offset; // a write covering it stores a flipped byte
    // Damage the session sees, as the stub's verified reads do: a read covering this offset
    // throws DamagedReply naming the offset of its 4 KiB block.
    std::optional<std::uint32_t> damaged_read_offset;
    // An erase or a write reached the flash since the factory last opened a session.
    bool flash_changed = false;
    // Called with the operation name before each session call (after it is logged).
    std::function<void(const QString&)> on_call;

    void log(const QString& line);
    QStringList calls() const;
    void clear_calls();

private:
    mutable std::mutex mutex_;
    QStringList calls_;
};

class ScriptedSession : public BootloaderSession {
public:
    // Sessions made by start_stub() share their port with the session that made it.
    ScriptedSession(std::shared_ptr<FakeDevice> device, bool stub,
                    QString port = QStringLiteral("/dev/ttyFAKE"),
                    std::shared_ptr<bool> port_open = std::make_shared<bool>(true));

    // As the real session: the ROM loader has no ERASE_FLASH (erase_all works all the same)
    // and no streaming reads; a write of only the changed regions needs the stub, a flash size
    // the JEDEC id tells and the policy's consent.
    Capabilities capabilities() const override;
    void resync() override;
    QString describe_chip() override;
    QByteArray read_factory_mac() override;
    std::uint32_t read_jedec_id() override;
    // jedec_id decoded by the client's own capacity tables.
    std::optional<std::uint32_t> flash_size() override;
    bool has_crystal_mhz() const override;
    int crystal_mhz() override;
    std::unique_ptr<BootloaderSession> start_stub() override;
    QByteArray read_region(std::uint32_t offset, std::uint32_t length) override;
    void erase_all() override;
    void begin_write(std::uint32_t offset, std::uint32_t size) override;
    void write_block(const QByteArray& data, std::uint32_t seq) override;
    void end_write() override;
    // Stores the image in 4096-byte steps, erases the rest of the flash and proves it by one
    // chip digest ("flash_md5 0 <size>", with the faults of flash_md5).
    WriteProof write_image(std::uint32_t offset, const QByteArray& image,
                           const WriteProgress& progress) override;
    QByteArray flash_md5(std::uint32_t offset, std::uint32_t length) override;
    bool flash_changed() const override;
    void hard_reset() override;
    bool is_open() const override { return *port_open_ && !retired_; }
    void close() noexcept override;

private:
    // Logs the call, then throws what the device is set to give for it (`offset`: of a read).
    void _call(const QString& name, const QString& arguments = {},
               std::optional<std::uint32_t> offset = std::nullopt);
    void _meet_line(const QString& name, std::optional<std::uint32_t> offset);
    void _erase(qsizetype from, qsizetype to);
    // Stores `data` at `at` as the device's write path does (corrupt_write_offset applies).
    void _store(std::uint32_t at, const QByteArray& data);
    // The device's digest, logged and failing as flash_md5.
    QByteArray _chip_md5(std::uint32_t offset, std::uint32_t length);

    std::shared_ptr<FakeDevice> device_;
    bool stub_;
    QString port_;
    std::shared_ptr<bool> port_open_;
    bool retired_ = false; // replaced by the stub session start_stub() returned
    WriteSequence sequence_;
};

// A factory over `device` whose sessions follow `policy` (as far as a double has a line: its
// consent to a write of only the changed regions): logs "open <port> <attempts> <baud>" and
// hands out a ROM session.
SessionFactory scripted_factory(std::shared_ptr<FakeDevice> device, const LinkPolicy& policy = {});

} // namespace orvanta::testing
