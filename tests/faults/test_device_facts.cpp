// The device facts that a backup set is bound to, read under a lost or a damaged byte. The MAC
// address names the backup set and decides every later restore: a read may fail, but it must
// never give another device's MAC. Faults are armed when the core asks for the fact, through a
// session that wraps the real one, at a byte of the register value in the chip's reply.

#include "core/device_manager.h"
#include "fault_helpers.h"
#include "stdout_capture.h"

#include <QtTest>

using namespace orvanta;
using namespace orvanta::faults;
using orvanta::sim::SimFaults;
using orvanta::testing::StdoutCapture;

namespace {

// Forwards to the real session; `before` runs in front of each call with the call's name.
class WatchedSession final : public BootloaderSession {
public:
    WatchedSession(std::unique_ptr<BootloaderSession> inner,
                   std::function<void(const char*)> before)
        : inner_(std::move(inner)), before_(std::move(before)) {}

    Capabilities capabilities() const override { return inner_->capabilities(); }
    void resync() override { (before_("resync"), inner_->resync()); }
    QString describe_chip() override { return (before_("describe_chip"), inner_->describe_chip()); }
    QByteArray read_factory_mac() override {
        return (before_("read_factory_mac"), inner_->read_factory_mac());
    }
    std::uint32_t read_jedec_id() override {
        return (before_("read_jedec_id"), inner_->read_jedec_id());
    }
    std::optional<std::uint32_t> flash_size() override { return inner_->flash_size(); }
    bool has_crystal_mhz() const override { return inner_->has_crystal_mhz(); }
    int crystal_mhz() override { return (before_("crystal_mhz"), inner_->crystal_mhz()); }
    std::unique_ptr<BootloaderSession> start_stub() override {
        return std::make_unique<WatchedSession>(inner_->start_stub(), before_);
    }
    QByteArray read_region(std::uint32_t offset, std::uint32_t length) override {
        return inner_->read_region(offset, length);
    }
    void erase_all() override { inner_->erase_all(); }
    void begin_write(std::uint32_t offset, std::uint32_t size) override {
        inner_->begin_write(offset, size);
    }
    void write_block(const QByteArray& data, std::uint32_t seq) override {
        inner_->write_block(data, seq);
    }
    void end_write() override { inner_->end_write(); }
    WriteProof write_image(std::uint32_t offset, const QByteArray& image,
                           const WriteProgress& progress) override {
        return inner_->write_image(offset, image, progress);
    }
    QByteArray flash_md5(std::uint32_t offset, std::uint32_t length) override {
        return inner_->flash_md5(offset, length);
    }
    bool flash_changed() const override { return inner_->flash_changed(); }
    void hard_reset() override { inner_->hard_reset(); }
    bool is_open() const override { return inner_->is_open(); }
    void close() noexcept override { inner_->close(); }

private:
    std::unique_ptr<BootloaderSession> inner_;
    std::function<void(const char*)> before_;
};

// A ROM register reply on the wire: C0, direction, opcode, two size bytes, then the value's
// four bytes (positions 5 to 8), the four status bytes and C0: 14 bytes without escapes.
constexpr std::int64_t FIRST_VALUE_BYTE = 6;
constexpr std::int64_t SECOND_REPLY = 14;

} // namespace

class TestDeviceFacts : public QObject {
    Q_OBJECT

private slots:
    void facts_under_a_damaged_byte_data() {
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<bool>("flip"); // flipped, else lost
        QTest::addColumn<std::int64_t>("position");

        QTest::newRow("MAC low word, lost byte")
            << QByteArray("read_factory_mac") << false << FIRST_VALUE_BYTE;
        QTest::newRow("MAC low word, flipped byte")
            << QByteArray("read_factory_mac") << true << FIRST_VALUE_BYTE;
        QTest::newRow("MAC high word, lost byte")
            << QByteArray("read_factory_mac") << false << SECOND_REPLY + FIRST_VALUE_BYTE;
        QTest::newRow("MAC high word, flipped byte")
            << QByteArray("read_factory_mac") << true << SECOND_REPLY + FIRST_VALUE_BYTE;
        QTest::newRow("chip description, lost byte")
            << QByteArray("describe_chip") << false << FIRST_VALUE_BYTE;
        QTest::newRow("chip description, flipped byte")
            << QByteArray("describe_chip") << true << FIRST_VALUE_BYTE;
    }
    void facts_under_a_damaged_byte() {
        QFETCH(QByteArray, call);
        QFETCH(bool, flip);
        QFETCH(std::int64_t, position);

        auto device = start_sim(1024 * 1024);
        std::optional<std::int64_t> armed_at;
        const auto before = [&](const char* name) {
            if (armed_at || call != name) {
                return;
            }
            SimFaults faults;
            (flip ? faults.flip_byte_at : faults.drop_byte_at) = position;
            device->set_faults(faults);
            armed_at = device->stats().bytes_to_host;
        };
        DeviceManager devices([&](const QString& port, int attempts, int baud) {
            return std::unique_ptr<BootloaderSession>(
                std::make_unique<WatchedSession>(open_session(port, attempts, baud), before));
        });
        StdoutCapture capture;
        const std::optional<ChipInfo> info = devices.get_chip_info(device->port_path());
        const QStringList console = capture.lines();
        QVERIFY2(armed_at.has_value(), "the fact was never asked for");
        QVERIFY(device->stats().bytes_to_host - *armed_at > position);
        if (!info) {
            // A failed read is a fair answer to a damaged line, said on the console.
            QVERIFY(!console.isEmpty());
            QVERIFY(console.last().startsWith("Failed to read chip info: "));
            return;
        }
        // A read that succeeds gives this device's facts, never some other device's.
        const bool true_facts =
            info->mac_address == SIM_MAC && info->chip_type == "ESP32-D0WD-V3 (revision v3.0)";
        QVERIFY2(true_facts, qPrintable(info->mac_address + " / " + info->chip_type));
    }
};

QTEST_GUILESS_MAIN(TestDeviceFacts)
#include "test_device_facts.moc"
