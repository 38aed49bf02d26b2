// The udev rule the Linux package installs: each of its lines opens a port the port list takes
// for an ESP32 board to the user at the desk, Espressif's own ports are kept from ModemManager,
// the package installs it where udev reads rules, and the port-access error names it.

#include "bootloader/api/ports.h"
#include "bootloader/link/port_access.h"
#include "core/device_manager.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

using namespace orvanta;

namespace {

QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

struct RuleLine {
    QString id; // "303A:0009"
    QString text;
};

// The rule's lines that match a USB id.
QList<RuleLine> id_lines() {
    QList<RuleLine> lines;
    const QRegularExpression id(QStringLiteral(
        "ATTRS\\{idVendor\\}==\"([0-9a-f]{4})\", ATTRS\\{idProduct\\}==\"([0-9a-f]{4})\""));
    for (const QString& line :
         read_text(QStringLiteral(ORVANTA_DATA_SOURCE_DIR "/60-orvanta-backup.rules"))
             .split('\n')) {
        if (line.startsWith('#')) {
            continue;
        }
        const auto match = id.match(line);
        if (match.hasMatch()) {
            lines << RuleLine{(match.captured(1) + ':' + match.captured(2)).toUpper(), line};
        }
    }
    return lines;
}

} // namespace

class TestUdevRule : public QObject {
    Q_OBJECT

private slots:
    void every_line_opens_a_port_the_port_list_takes() {
        const QList<RuleLine> lines = id_lines();
        QVERIFY(lines.size() >= 10);
        QStringList ids;
        for (const RuleLine& line : lines) {
            ids << line.id;
            QVERIFY2(line.text.contains("TAG+=\"uaccess\""), qPrintable(line.text));
            // Listed by its USB id alone, whatever the product string.
            QVERIFY2(DeviceManager::_is_likely_esp32_port(
                         {"/dev/ttyACM0", "", "USB VID:PID=" + line.id + " SER=1"}),
                     qPrintable(line.id));
            QCOMPARE(line.text.contains("ENV{ID_MM_DEVICE_IGNORE}=\"1\""),
                     line.id.startsWith("303A:"));
        }
        for (const char* id : {"303A:1001", "303A:0002", "303A:0009", "10C4:EA60", "1A86:7523",
                               "1A86:55D4", "0403:6001"}) {
            QVERIFY2(ids.contains(id), id);
        }
        QCOMPARE(ids.removeDuplicates(), 0);
        // Only serial ports are touched, and only when a device appears or changes.
        const QString rule =
            read_text(QStringLiteral(ORVANTA_DATA_SOURCE_DIR "/60-orvanta-backup.rules"));
        QVERIFY(rule.contains("SUBSYSTEM!=\"tty\", GOTO=\"orvanta_backup_end\""));
        QVERIFY(rule.contains("LABEL=\"orvanta_backup_end\""));
    }

    // The rule and the client's port table name the same ports: a port added to the table is
    // opened to the user too, and the rule opens nothing the table does not know.
    void the_rule_and_the_port_table_name_the_same_ports() {
        QStringList rule_ids;
        for (const RuleLine& line : id_lines()) {
            rule_ids << line.id;
            const quint16 vendor = line.id.left(4).toUShort(nullptr, 16);
            const quint16 product = line.id.mid(5).toUShort(nullptr, 16);
            QVERIFY2(usb_ports::find(vendor, product) != nullptr, qPrintable(line.id));
        }
        for (const UsbPort& port : usb_ports::TABLE) {
            const QString id = usb_id_text(port.vendor, port.product);
            QVERIFY2(rule_ids.contains(id), qPrintable(id + " (" + port.name + ")"));
        }
    }

    // The install rule puts it into lib/udev/rules.d under the prefix (the package's is /usr).
    void the_package_installs_it_where_udev_reads_rules() {
        const QString install =
            read_text(QStringLiteral(ORVANTA_DATA_BINARY_DIR "/cmake_install.cmake"));
        QVERIFY(!install.isEmpty());
        const QRegularExpression rule(
            "file\\(INSTALL DESTINATION \"\\$\\{CMAKE_INSTALL_PREFIX\\}/lib/udev/rules.d\" TYPE "
            "FILE FILES \"[^\"]*/data/60-orvanta-backup.rules\"\\)");
        QVERIFY2(rule.match(install).hasMatch(), qPrintable(install));
    }

    void the_permission_text_names_the_rule_or_the_group_data() {
        QTest::addColumn<bool>("installed");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<QString>("group"); // the port's group
        QTest::newRow("rule installed")
            << true
            << QStringList{"No permission to open serial port /dev/ttyACM0, although the udev "
                           "rule ",
                           "60-orvanta-backup.rules is installed",
                           "Unplug the board and plug it in again", "usually dialout"}
            << QStringList{} << "dialout";
        QTest::newRow("no rule")
            << false
            << QStringList{"No permission to open serial port /dev/ttyACM0: add your user to the "
                           "group that owns it (usually dialout: sudo usermod -aG dialout $USER), "
                           "then log out and in again"}
            << QStringList{"udev"} << "root";
        QTest::newRow("a port of the uucp group")
            << false
            << QStringList{"No permission to open serial port /dev/ttyACM0: add your user to the "
                           "group that owns it (uucp: sudo usermod -aG uucp $USER), then log out "
                           "and in again"}
            << QStringList{"dialout", "udev"} << "uucp";
    }
    void the_permission_text_names_the_rule_or_the_group() {
        QFETCH(bool, installed);
        QFETCH(QStringList, texts);
        QFETCH(QStringList, absent);
        QFETCH(QString, group);
        QTemporaryDir dir;
        const QString path = dir.filePath("60-orvanta-backup.rules");
        if (installed) {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        const auto rule = installed_udev_rule({dir.filePath("elsewhere.rules"), path});
        QCOMPARE(rule.has_value(), installed);
        const QString text = port_permission_text("/dev/ttyACM0", rule, group);
        for (const QString& part : texts) {
            QVERIFY2(text.contains(part), qPrintable(text));
        }
        for (const QString& part : absent) {
            QVERIFY2(!text.contains(part), qPrintable(text));
        }
        if (installed) {
            QVERIFY(text.contains(path));
        }
    }

    void the_rule_is_looked_for_where_udev_reads_rules() {
        const QStringList paths = udev_rule_paths();
        QVERIFY(paths.contains("/usr/lib/udev/rules.d/60-orvanta-backup.rules"));
        QVERIFY(paths.contains("/etc/udev/rules.d/60-orvanta-backup.rules"));
    }
};

QTEST_GUILESS_MAIN(TestUdevRule)
#include "test_udev_rule.moc"
