// Port detection and chip facts, through a scripted session (the simulator test covers the real
// serial path).

#include "core/device_manager.h"
#include "scripted_session.h"
#include "stdout_capture.h"

#include <QtTest>

#include <atomic>
#include <thread>

using namespace orvanta;
using orvanta::testing::FakeDevice;
using orvanta::testing::scripted_factory;
using orvanta::testing::StdoutCapture;

Q_DECLARE_METATYPE(orvanta::SerialPort)

namespace {

QList<SerialPort> no_ports() {
    return {};
}

} // namespace

class TestDeviceManager : public QObject {
    Q_OBJECT

private slots:
    void port_filter_data() {
        QTest::addColumn<SerialPort>("port");
        QTest::addColumn<bool>("likely");
        QTest::newRow("CP2102 on Linux")
            << SerialPort{"/dev/ttyUSB0", "CP2102 USB to UART Bridge Controller",
                          "USB VID:PID=10C4:EA60 SER=0001"}
            << true;
        QTest::newRow("CH340") << SerialPort{"/dev/ttyUSB1", "USB2.0-Serial",
                                             "USB VID:PID=1A86:7523"}
                               << true;
        QTest::newRow("CH340 by name")
            << SerialPort{"COM4", "USB-SERIAL CH340 (COM4)", "USB VID:PID=1A86:7523"} << true;
        QTest::newRow("CH341 in the hardware text")
            << SerialPort{"/dev/ttyUSB2", "", "CH341 USB VID:PID=1A86:5523"} << true;
        QTest::newRow("FTDI") << SerialPort{"/dev/ttyUSB3", "FT232R USB UART - FTDI",
                                            "USB VID:PID=0403:6001 SER=A50285BI"}
                              << true;
        QTest::newRow("macOS cu.usbserial name alone")
            << SerialPort{"/dev/cu.usbserial-0001", "n/a", "n/a"} << true;
        QTest::newRow("USB Serial in lower case")
            << SerialPort{"/dev/ttyACM0", "usb serial device", "n/a"} << true;
        QTest::newRow("USB  Serial with two spaces")
            << SerialPort{"/dev/ttyACM0", "USB  Serial", "n/a"} << false;
        QTest::newRow("usb_serial with a separator")
            << SerialPort{"/dev/ttyACM0", "usb_serial", "n/a"} << false;
        QTest::newRow("USB-Serial with a dash")
            << SerialPort{"/dev/ttyUSB0", "Prolific USB-Serial Controller", "n/a"} << true;
        QTest::newRow("Bluetooth port")
            << SerialPort{"/dev/cu.Bluetooth-Incoming-Port", "n/a", "n/a"} << false;
        QTest::newRow("built-in UART") << SerialPort{"/dev/ttyS0", "ttyS0", "PNP0501"} << false;
        QTest::newRow("identifier split across fields")
            << SerialPort{"/dev/CP", "210", "n/a"} << false;
    }
    void port_filter() {
        QFETCH(SerialPort, port);
        QFETCH(bool, likely);
        QCOMPARE(DeviceManager::_is_likely_esp32_port(port), likely);
    }

    // Ports as Linux names them from the USB product string: none holds a bridge's name, so
    // the USB id in the hardware text decides.
    void bridge_usb_ids_data() {
        QTest::addColumn<SerialPort>("port");
        QTest::addColumn<bool>("likely");
        const auto row = [](const char* name, const char* description, const char* hwid,
                            bool likely) {
            QTest::newRow(name) << SerialPort{"/dev/ttyUSB0", description, hwid} << likely;
        };
        row("CP2102", "USB to UART Bridge", "USB VID:PID=10C4:EA60 SER=0001", true);
        row("CP2105", "Dual USB to UART Bridge", "USB VID:PID=10C4:EA70 SER=00A3F1C2", true);
        row("CH340", "USB2.0-Serial", "USB VID:PID=1A86:7523", true);
        row("CH340K", "USB2.0-Ser!", "USB VID:PID=1A86:7522", true);
        row("CH341", "USB2.0-Ser!", "USB VID:PID=1A86:5523", true);
        row("CH343", "USB Single Serial", "USB VID:PID=1A86:55D3 SER=5434012345", true);
        row("CH9102", "USB Single Serial", "USB VID:PID=1A86:55D4 SER=54FC012345", true);
        row("FT232R", "FT232R USB UART", "USB VID:PID=0403:6001 SER=A50285BI", true);
        row("FT2232", "Dual RS232-HS", "USB VID:PID=0403:6010", true);
        row("FT4232", "Quad RS232-HS", "USB VID:PID=0403:6011", true);
        row("FT232H", "Single RS232-HS", "USB VID:PID=0403:6014 SER=FT5R2X1Y", true);
        row("FT231X", "FT231X USB UART", "USB VID:PID=0403:6015 SER=DN04ABCD", true);
        row("USB-Serial/JTAG", "USB JTAG/serial debug unit",
            "USB VID:PID=303A:1001 SER=F4:12:FA:43:21:0C", true);
        row("USB-OTG download mode", "ESP32-S3", "USB VID:PID=303A:0002 SER=0", true);
        row("ESP32-S3 ROM USB-OTG", "USB JTAG/serial debug unit", "USB VID:PID=303A:0009 SER=0",
            true);
        row("lower-case ids", "USB2.0-Serial", "usb vid:pid=1a86:7523", true);
        row("Arduino Uno", "Arduino Uno", "USB VID:PID=2341:0043 SER=75830333238351F0E1A1", false);
        row("another WCH product", "USB2.0-Printer", "USB VID:PID=1A86:7584", false);
        row("another Espressif product", "TinyUSB CDC", "USB VID:PID=303A:4001", false);
        row("LTE modem", "Sierra Wireless EM7455", "USB VID:PID=1199:9071", false);
        row("bridge id only in the serial number", "Modem", "USB VID:PID=1199:9071 SER=1A867523",
            false);
        row("bridge id outside the VID:PID field", "Gadget", "PNP0501 10C4:EA60", false);
        row("no USB ids", "ttyS0", "n/a", false);
    }
    void bridge_usb_ids() {
        QFETCH(SerialPort, port);
        QFETCH(bool, likely);
        QCOMPARE(DeviceManager::_is_likely_esp32_port(port), likely);
    }

    void hardware_text_data() {
        QTest::addColumn<int>("vendor"); // -1: none
        QTest::addColumn<int>("product");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<QString>("text");
        QTest::newRow("CP2102 with serial") << 0x10C4 << 0xEA60 << "0001"
                                            << "USB VID:PID=10C4:EA60 SER=0001";
        QTest::newRow("lower-case serial kept") << 0x0403 << 0x6001 << "a50285bi"
                                                << "USB VID:PID=0403:6001 SER=a50285bi";
        QTest::newRow("CH340 without serial") << 0x1A86 << 0x7523 << ""
                                              << "USB VID:PID=1A86:7523";
        QTest::newRow("small ids are zero-padded") << 0x2 << 0x1F << ""
                                                   << "USB VID:PID=0002:001F";
        QTest::newRow("no USB ids") << -1 << -1 << "X"
                                    << "n/a";
        QTest::newRow("vendor only") << 0x10C4 << -1 << ""
                                     << "n/a";
    }
    void hardware_text() {
        QFETCH(int, vendor);
        QFETCH(int, product);
        QFETCH(QString, serial);
        QFETCH(QString, text);
        const auto id = [](int value) {
            return value < 0 ? std::nullopt : std::optional<quint16>(static_cast<quint16>(value));
        };
        QCOMPARE(format_hwid(id(vendor), id(product), serial), text);
    }

    void detect_ports_keeps_the_enumerator_order() {
        const QList<SerialPort> all{{"/dev/ttyS0", "ttyS0", "n/a"},
                                    {"/dev/ttyUSB1", "CP2104", "USB VID:PID=10C4:EA60"},
                                    {"/dev/cu.Bluetooth", "n/a", "n/a"},
                                    {"/dev/ttyUSB0", "FTDI", "n/a"}};
        const DeviceManager manager(scripted_factory(std::make_shared<FakeDevice>()),
                                    [&] { return all; });
        const QList<SerialPort> ports = manager.detect_ports();
        QCOMPARE(ports.size(), 2);
        QCOMPARE(ports.at(0).device, "/dev/ttyUSB1");
        QCOMPARE(ports.at(0).description, "CP2104");
        QCOMPARE(ports.at(0).hwid, "USB VID:PID=10C4:EA60");
        QCOMPARE(ports.at(1).device, "/dev/ttyUSB0");
    }
    void detect_ports_lets_enumerator_errors_out() {
        const DeviceManager manager(
            scripted_factory(std::make_shared<FakeDevice>()),
            []() -> QList<SerialPort> { throw std::runtime_error("boom"); });
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, manager.detect_ports());
    }

    void chip_info_from_a_session() {
        auto device = std::make_shared<FakeDevice>();
        device->mac = QByteArray::fromHex("AABBCC010203");
        DeviceManager manager(scripted_factory(device), no_ports);
        StdoutCapture capture;
        const auto info = manager.get_chip_info("/dev/ttyFAKE", 460800);
        const QStringList lines = capture.lines();
        QVERIFY(info.has_value());
        QCOMPARE(lines, QStringList{});
        QCOMPARE(info->chip_type, "ESP32-D0WD-V3 (revision v3.0)");
        QCOMPARE(info->mac_address, "aa:bb:cc:01:02:03");
        QCOMPARE(info->flash_size, qint64(4194304));
        QCOMPARE(info->crystal_freq, 40);
        QCOMPARE(device->calls(),
                 (QStringList{"open /dev/ttyFAKE 3 460800", "resync", "describe_chip",
                              "read_factory_mac", "read_jedec_id", "crystal_mhz", "close"}));
        QCOMPARE(manager.current_port(), std::optional<QString>("/dev/ttyFAKE"));
        QCOMPARE(manager.current_chip_info()->mac_address, "aa:bb:cc:01:02:03");
    }

    void flash_size_codes_data() {
        QTest::addColumn<quint32>("jedec");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("warning");
        const QString invalid = "Warning: Invalid flash size_id: 0x%1, using default 4MB";
        QTest::newRow("19") << quint32(0x13401F) << qint64(4194304) << invalid.arg("13");
        QTest::newRow("20: 1 MB") << quint32(0x144020) << qint64(1048576) << "";
        QTest::newRow("21") << quint32(0x154020) << qint64(2097152) << "";
        QTest::newRow("22: 4 MB") << quint32(0x164020) << qint64(4194304) << "";
        QTest::newRow("23") << quint32(0x174020) << qint64(8388608) << "";
        QTest::newRow("24: 16 MB") << quint32(0x184020) << qint64(16777216) << "";
        QTest::newRow("25: 32 MB") << quint32(0x194020) << qint64(33554432) << "";
        QTest::newRow("26: 64 MB") << quint32(0x1A4020) << qint64(67108864) << "";
        // Several makers number their capacities from 0x32; 0x38 is 16 MB.
        QTest::newRow("0x38: 16 MB") << quint32(0x3825C2) << qint64(16777216) << "";
        QTest::newRow("unknown code") << quint32(0x3D4020) << qint64(4194304) << invalid.arg("3d");
        QTest::newRow("0") << quint32(0x00FFFF) << qint64(4194304) << invalid.arg("00");
        QTest::newRow("top byte ignored") << quint32(0xFF164020) << qint64(4194304) << "";
        QTest::newRow("no flash answers")
            << quint32(0xFFFFFF) << qint64(4194304) << invalid.arg("ff");
    }
    void flash_size_codes() {
        QFETCH(quint32, jedec);
        QFETCH(qint64, size);
        QFETCH(QString, warning);
        auto device = std::make_shared<FakeDevice>();
        device->jedec_id = jedec;
        DeviceManager manager(scripted_factory(device), no_ports);
        StdoutCapture capture;
        const auto info = manager.get_chip_info("/dev/ttyFAKE");
        const QStringList lines = capture.lines();
        QVERIFY(info.has_value());
        QCOMPARE(info->flash_size, size);
        QCOMPARE(lines, warning.isEmpty() ? QStringList{} : QStringList{warning});
        // Only the default is marked as assumed, in the facts the backup is handed too.
        QCOMPARE(info->flash_size_assumed, !warning.isEmpty());
        QCOMPARE(DeviceManager::to_chip_info_map(*info).contains("flash_size_assumed"),
                 !warning.isEmpty());
    }
    // A chip that answers and cannot tell its flash size gets the 4 MB default; a line that
    // keeps losing the answer is no unknown size: the read is taken again, then fails.
    void flash_size_read_error_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<int>("reads");
        QTest::newRow("the chip cannot tell: 4 MB")
            << int(ErrorKind::Unsupported)
            << QStringList{"Warning: Flash size detection failed (SPI flash did not answer), "
                           "using default 4MB"}
            << 1;
        QTest::newRow("the line loses every answer: no facts")
            << int(ErrorKind::NoReply)
            << QStringList{"Failed to read chip info: SPI flash did not answer"} << 3;
    }
    void flash_size_read_error() {
        QFETCH(int, kind);
        QFETCH(QStringList, lines);
        QFETCH(int, reads);
        auto device = std::make_shared<FakeDevice>();
        device->failures["read_jedec_id"] =
            testing::Fault(ErrorKind(kind), "SPI flash did not answer");
        DeviceManager manager(scripted_factory(device), no_ports);
        StdoutCapture capture;
        const auto info = manager.get_chip_info("/dev/ttyFAKE");
        QCOMPARE(capture.lines(), lines);
        QCOMPARE(device->calls().count("read_jedec_id"), reads);
        QCOMPARE(info.has_value(), reads == 1);
        if (info) {
            QCOMPARE(info->flash_size, qint64(4194304));
            QVERIFY(info->flash_size_assumed);
        }
    }
    void session_without_crystal_gives_40() {
        auto device = std::make_shared<FakeDevice>();
        device->crystal_mhz = std::nullopt;
        DeviceManager manager(scripted_factory(device), no_ports);
        const auto info = manager.get_chip_info("/dev/ttyFAKE");
        QVERIFY(info.has_value());
        QCOMPARE(info->crystal_freq, 40);
        QVERIFY(!device->calls().contains("crystal_mhz"));
    }
    void crystal_of_26_mhz() {
        auto device = std::make_shared<FakeDevice>();
        device->crystal_mhz = 26;
        DeviceManager manager(scripted_factory(device), no_ports);
        QCOMPARE(manager.get_chip_info("/dev/ttyFAKE")->crystal_freq, 26);
    }

    void failed_reads_data() {
        QTest::addColumn<QString>("operation"); // "open": the session cannot be opened
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("opened");
        QTest::newRow("open") << "open"
                              << "Serial port /dev/ttyFAKE is busy" << false;
        QTest::newRow("resync") << "resync"
                                << "No answer to SYNC" << true;
        QTest::newRow("describe_chip") << "describe_chip"
                                       << "Timeout" << true;
        QTest::newRow("read_factory_mac") << "read_factory_mac"
                                          << "Bad eFuse read" << true;
        QTest::newRow("crystal_mhz is not guarded") << "crystal_mhz"
                                                    << "UART divider unreadable" << true;
    }
    void failed_reads() {
        QFETCH(QString, operation);
        QFETCH(QString, error);
        QFETCH(bool, opened);
        auto device = std::make_shared<FakeDevice>();
        DeviceManager manager(scripted_factory(device), no_ports);
        QVERIFY(manager.get_chip_info("/dev/ttyGOOD").has_value());
        QCOMPARE(manager.last_read_error(), QString());
        device->clear_calls();
        device->mac = QByteArray::fromHex("111111111111");
        if (operation == "open") {
            device->open_errors = {error};
        } else {
            device->failures[operation] = error;
        }
        StdoutCapture capture;
        const auto info = manager.get_chip_info("/dev/ttyFAKE");
        const QStringList lines = capture.lines();
        QVERIFY(!info.has_value());
        QCOMPARE(lines, QStringList{"Failed to read chip info: " + error});
        // The same text, for a front-end to show under its own.
        QCOMPARE(manager.last_read_error(), error);
        QCOMPARE(device->calls().contains("close"), opened);
        if (opened) {
            QCOMPARE(device->calls().last(), "close");
        }
        // The failed read keeps the first device.
        const QVariantMap summary = manager.get_device_summary();
        QCOMPARE(summary.value("connected"), true);
        QCOMPARE(summary.value("port"), "/dev/ttyGOOD");
        QCOMPARE(summary.value("mac_address"), "aa:bb:cc:01:02:03");
    }
    void session_yielding_nothing_is_a_failed_read() {
        auto device = std::make_shared<FakeDevice>();
        device->open_yields_nothing = true;
        DeviceManager manager(scripted_factory(device), no_ports);
        StdoutCapture capture;
        const auto info = manager.get_chip_info("/dev/ttyFAKE");
        const QStringList lines = capture.lines();
        QVERIFY(!info.has_value());
        QCOMPARE(lines.size(), 1);
        QVERIFY(lines.first().startsWith("Failed to read chip info: "));
    }

    void summary_before_any_read() {
        DeviceManager manager(scripted_factory(std::make_shared<FakeDevice>()), no_ports);
        QCOMPARE(manager.get_device_summary(),
                 (QVariantMap{{"connected", false}, {"error", "No device detected"}}));
    }
    void summary_after_a_read() {
        auto device = std::make_shared<FakeDevice>();
        device->jedec_id = 0x184020;
        DeviceManager manager(scripted_factory(device), no_ports);
        QVERIFY(manager.get_chip_info("/dev/ttyFAKE").has_value());
        const QVariantMap summary = manager.get_device_summary();
        QCOMPARE(summary.keys(),
                 (QStringList{"chip_type", "connected", "crystal_freq", "flash_size",
                              "flash_size_mb", "mac_address", "port"}));
        QCOMPARE(summary.value("flash_size").toLongLong(), 16777216);
        QCOMPARE(summary.value("flash_size_mb").toLongLong(), 16);
        QCOMPARE(summary.value("crystal_freq").toInt(), 40);
        QCOMPARE(summary.value("chip_type"), "ESP32-D0WD-V3 (revision v3.0)");
    }

    void verify_esp32_data() {
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("reads");
        QTest::addColumn<bool>("esp32");
        QTest::newRow("classic") << "ESP32-D0WD-V3 (revision v3.0)" << true << true;
        QTest::newRow("lower case") << "esp32-s3" << true << true;
        QTest::newRow("other family") << "ESP8266EX" << true << false;
        QTest::newRow("read fails") << "ESP32" << false << false;
    }
    void verify_esp32() {
        QFETCH(QString, description);
        QFETCH(bool, reads);
        QFETCH(bool, esp32);
        auto device = std::make_shared<FakeDevice>();
        device->description = description;
        if (!reads) {
            device->open_errors = {"gone"};
        }
        DeviceManager manager(scripted_factory(device), no_ports);
        StdoutCapture capture;
        const bool result = manager.verify_esp32("/dev/ttyFAKE");
        capture.lines();
        QCOMPARE(result, esp32);
        QCOMPARE(device->calls().first(), "open /dev/ttyFAKE 3 115200");
    }

    // Reads on one thread, summaries on another: each summary is of one whole device.
    void summary_while_reading_on_another_thread() {
        auto device = std::make_shared<FakeDevice>();
        DeviceManager manager(scripted_factory(device), no_ports);
        std::atomic<bool> done{false};
        std::thread reader([&] {
            for (int i = 0; i < 300; ++i) {
                device->mac = QByteArray(6, char(i % 2 ? 0x11 : 0x22));
                manager.get_chip_info(QStringLiteral("/dev/ttyFAKE%1").arg(i % 2));
            }
            done = true;
        });
        int seen = 0;
        while (!done) {
            const QVariantMap summary = manager.get_device_summary();
            if (summary.value("connected").toBool()) {
                const QString mac = summary.value("mac_address").toString();
                QVERIFY(mac == "11:11:11:11:11:11" || mac == "22:22:22:22:22:22");
                ++seen;
            }
        }
        reader.join();
        QVERIFY(manager.current_port().has_value());
        Q_UNUSED(seen);
    }
};

QTEST_GUILESS_MAIN(TestDeviceManager)
#include "test_device_manager.moc"
