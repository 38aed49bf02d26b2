// The port-name rules of each system, tested here for all of them: the bridge a USB id names,
// macOS's call-up and dial-in device files, and Windows' COM ports beyond COM9.

#include "bootloader/link/port_names.h"

#include <QTest>

using namespace orvanta;

Q_DECLARE_METATYPE(orvanta::PortPlatform)

class TestPortNames : public QObject {
    Q_OBJECT
private slots:
    void bridges_by_usb_id_data();
    void bridges_by_usb_id();
    void macos_lists_the_call_up_device_data();
    void macos_lists_the_call_up_device();
    void windows_opens_com_ports_through_the_device_namespace_data();
    void windows_opens_com_ports_through_the_device_namespace();
};

void TestPortNames::bridges_by_usb_id_data() {
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::addColumn<QString>("text");
    QTest::newRow("CP210x") << 0x10C4 << 0xEA60 << "a CP2102(N)/CP2104 USB-UART bridge (10C4:EA60)";
    QTest::newRow("CH340") << 0x1A86 << 0x7523 << "a CH340 USB-UART bridge (1A86:7523)";
    QTest::newRow("CH343") << 0x1A86 << 0x55D3 << "a CH343 USB-UART bridge (1A86:55D3)";
    QTest::newRow("FTDI") << 0x0403 << 0x6001 << "a FT232R USB-UART bridge (0403:6001)";
    QTest::newRow("native USB-Serial/JTAG")
        << 0x303A << 0x1001 << "the chip's own USB port, USB-Serial/JTAG (303A:1001)";
    QTest::newRow("the S3's ROM USB-OTG")
        << 0x303A << 0x0009 << "the chip's own USB port, USB-OTG CDC (ESP32-S3 ROM) (303A:0009)";
    QTest::newRow("another FTDI part") << 0x0403 << 0x6020 << "an unknown FTDI device (0403:6020)";
    QTest::newRow("another maker")
        << 0x067B << 0x2303 << "an unknown USB serial device (067B:2303)";
    QTest::newRow("no id") << -1 << -1
                           << "no USB id (a built-in UART, a pseudo-terminal, or a system that "
                              "does not tell)";
}

void TestPortNames::bridges_by_usb_id() {
    QFETCH(int, vendor);
    QFETCH(int, product);
    QFETCH(QString, text);
    std::optional<UsbId> id;
    if (vendor >= 0)
        id = UsbId{std::uint16_t(vendor), std::uint16_t(product)};
    QCOMPARE(bridge_text(id), text);
}

void TestPortNames::macos_lists_the_call_up_device_data() {
    QTest::addColumn<PortPlatform>("platform");
    QTest::addColumn<QStringList>("all");
    QTest::addColumn<QStringList>("listed");
    const QStringList mac{"/dev/cu.usbserial-0001", "/dev/tty.usbserial-0001",
                          "/dev/tty.Bluetooth-Incoming-Port", "/dev/cu.usbmodem1101",
                          "/dev/tty.usbmodem1101"};
    QTest::newRow("macOS") << PortPlatform::MacOS << mac
                           << QStringList{"/dev/cu.usbserial-0001",
                                          "/dev/tty.Bluetooth-Incoming-Port",
                                          "/dev/cu.usbmodem1101"};
    QTest::newRow("Linux keeps every port") << PortPlatform::Linux << mac << mac;
    QTest::newRow("Linux ttys") << PortPlatform::Linux
                                << QStringList{"/dev/ttyUSB0", "/dev/ttyACM0"}
                                << QStringList{"/dev/ttyUSB0", "/dev/ttyACM0"};
}

void TestPortNames::macos_lists_the_call_up_device() {
    QFETCH(PortPlatform, platform);
    QFETCH(QStringList, all);
    QFETCH(QStringList, listed);
    QStringList got;
    for (const QString& location : all)
        if (listed_port(location, all, platform))
            got << location;
    QCOMPARE(got, listed);
}

void TestPortNames::windows_opens_com_ports_through_the_device_namespace_data() {
    QTest::addColumn<PortPlatform>("platform");
    QTest::addColumn<QString>("port");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("same_as");
    QTest::newRow("COM3") << PortPlatform::Windows << "COM3"
                          << "\\\\.\\COM3"
                          << "com3";
    QTest::newRow("COM10") << PortPlatform::Windows << "COM10"
                           << "\\\\.\\COM10"
                           << "\\\\.\\COM10";
    QTest::newRow("com12 in lower case") << PortPlatform::Windows << "com12"
                                         << "\\\\.\\COM12"
                                         << "COM12";
    QTest::newRow("already in the device namespace") << PortPlatform::Windows << "\\\\.\\COM10"
                                                     << "\\\\.\\COM10"
                                                     << "COM10";
    QTest::newRow("not a COM port") << PortPlatform::Windows << "COMX"
                                    << "COMX"
                                    << "COMX";
    QTest::newRow("Linux") << PortPlatform::Linux << "/dev/ttyUSB0"
                           << "/dev/ttyUSB0"
                           << "/dev/ttyUSB0";
    QTest::newRow("a COM name elsewhere") << PortPlatform::MacOS << "COM10"
                                          << "COM10"
                                          << "COM10";
}

void TestPortNames::windows_opens_com_ports_through_the_device_namespace() {
    QFETCH(PortPlatform, platform);
    QFETCH(QString, port);
    QFETCH(QString, opened);
    QFETCH(QString, same_as);
    QCOMPARE(device_path(port, platform), opened);
    QVERIFY(same_port_name(port, same_as, platform));
    QVERIFY(!same_port_name(port, QStringLiteral("COM1"), platform));
}

QTEST_GUILESS_MAIN(TestPortNames)
#include "test_port_names.moc"
