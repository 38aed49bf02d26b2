// inspect, compare and list as a process, and --json on every command that takes it: each JSON
// object parsed back. Images are built from ESP-IDF's formats (esp_images.h); the device is the
// in-process simulator on a 1 MiB flash.

#include "cli_process.h"
#include "esp32_sim.h"
#include "esp_images.h"
#include "test_files.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

#include <memory>

using namespace orvanta::testing;
using orvanta::sim::Esp32Simulator;
using orvanta::sim::SimConfig;

namespace {

const QString SIM_MAC = QStringLiteral("24:0a:c4:12:34:56");

using Run = CliRun;

std::unique_ptr<Esp32Simulator> start_sim(const QByteArray& flash, QByteArray mac = {}) {
    SimConfig config;
    config.flash_size = 1024 * 1024;
    config.flash_content = flash;
    if (!mac.isEmpty()) {
        config.mac = mac;
    }
    config.symlink_path = private_port_path();
    auto sim = std::make_unique<Esp32Simulator>(config);
    sim->start();
    return sim;
}

} // namespace

class TestCliCommands : public QObject {
    Q_OBJECT

    QTemporaryDir home_;

    Run run(const QStringList& args) { return run_cli(ORVANTA_CLI, home_.path(), args); }

    // A backup set of the simulator made through the CLI in `root`; the image's path.
    QString backup(Esp32Simulator& sim, const QString& root) {
        const Run result = run({"backup", "--port", sim.port_path(), "--output", root});
        const auto match =
            QRegularExpression("^Backup file: (.*)$", QRegularExpression::MultilineOption)
                .match(result.out);
        if (result.exit_code != 0 || !match.hasMatch()) {
            qWarning("%s", qPrintable(result.err));
            return {};
        }
        return match.captured(1);
    }

    // `image` as the firmware_full.bin of a set in `dir` whose backup_info.txt records it.
    static QString write_set(const QTemporaryDir& dir, const QByteArray& image) {
        return write_recorded_set(dir.path(), image, SIM_MAC);
    }

private slots:
    void help_describes_the_commands() {
        const Run result = run({"--help"});
        QCOMPARE(result.exit_code, 0);
        for (const char* text :
             {"  inspect FILE", "  compare --port PORT --file FILE", "  list [--output DIR]",
              "  --json", "Exit status 0 identical, 3 different, 1 failure."}) {
            QVERIFY2(result.out.contains(text), text);
        }
    }

    void usage_errors_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("text");
        QTest::newRow("inspect without a file")
            << QStringList{"inspect"} << "'inspect' needs a FILE";
        QTest::newRow("inspect with a file and a port")
            << QStringList{"inspect", "a", "--port", "p"}
            << "'inspect' takes a FILE or '--port', not both";
        QTest::newRow("--reveal with a value")
            << QStringList{"inspect", "a", "--reveal=1"} << "'--reveal' takes no value";
        QTest::newRow("inspect with two files")
            << QStringList{"inspect", "a", "b"} << "unexpected argument 'b'";
        QTest::newRow("compare without a port")
            << QStringList{"compare", "--file", "f"} << "'compare' needs '--port'";
        QTest::newRow("--json with a value")
            << QStringList{"list", "--json=yes"} << "'--json' takes no value";
        QTest::newRow("--json on verify") << QStringList{"verify", "--file", "f", "--json"}
                                          << "'verify' does not take the option '--json'";
        QTest::newRow("list with a port")
            << QStringList{"list", "--port", "p"} << "'list' does not take the option '--port'";
    }
    void usage_errors() {
        QFETCH(QStringList, args);
        QFETCH(QString, text);
        const Run result = run(args);
        QCOMPARE(result.exit_code, 2);
        QVERIFY2(result.err.contains(text), qPrintable(result.err));
        QCOMPARE(result.out, QString());
    }

    void inspect_data() {
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("encrypted");
        QTest::addColumn<QString>("boots");
        QTest::newRow("factory and two OTA apps")
            << ota_flash()
            << QStringList{"Backup of:       24:0a:c4:12:34:56, ESP32-D0WD-V3 (revision v3.0), "
                           "2026-03-07 09:05:00",
                           "Bootloader:      at 0x001000: ESP32, flash mode DIO, 4MB, 40 MHz",
                           "Partition table: at 0x8000, 7 entries, its MD5 matches",
                           "  Name             Type  Subtype   Offset    Size                  "
                           "Flags",
                           "  otadata          data  ota       0x00d000  0x002000 (8.0 KB)",
                           "  ota_1            app   ota_1     0x090000  0x040000 (256.0 KB)",
                           "  factory          blink 1.0.0, ESP-IDF v5.1.2, built Mar  7 2026 "
                           "09:05:00, "
                           "secure version 0",
                           "  ota_1            blink 1.2.0, ESP-IDF v5.1.2, built Mar  7 2026 "
                           "09:05:00, "
                           "secure version 0",
                           "Boots:           ota_1 (otadata sequence 2)",
                           "Firmware:        blink 1.2.0"}
            << "valid" << false << "ota_1";
        QByteArray damaged = ota_flash();
        damaged[0x8000 + 4 * 32] = 'x';
        QTest::newRow("a damaged table")
            << damaged
            << QStringList{"Partition table: at 0x8000, 4 entries, no MD5 entry, DAMAGED",
                           "  Problem: Entry 5 (at 0x8080) is neither a partition, the table's "
                           "MD5 nor its end: the table is damaged from there on.",
                           "  factory          blink 1.0.0",
                           "Boots:           factory (otadata selects no app)"}
            << "damaged" << false << "factory";
        QByteArray erased_slot = ota_flash();
        place(erased_slot, 0x90000, QByteArray(0x40000, char(0xFF)));
        QTest::newRow("an erased OTA slot")
            << erased_slot
            << QStringList{"  ota_1            no valid app (the partition is blank)",
                           "Boots:           ota_1 (otadata sequence 2)",
                           "Firmware:        blink 1.0.0"}
            << "valid" << false << "ota_1";
        QTest::newRow("an encrypted-looking image")
            << pattern(1024 * 1024, 9)
            << QStringList{"Bootloader:      none found at 0x0, 0x1000 or 0x2000",
                           "The image looks encrypted: it is not blank, but neither a bootloader "
                           "nor a partition table can be read in it."}
            << "missing" << true << "";
        QTest::newRow("an erased flash")
            << QByteArray(1024 * 1024, char(0xFF))
            << QStringList{"The image is blank (every byte is 0xFF): the flash held no firmware "
                           "when it was read."}
            << "blank" << false << "";
    }
    void inspect() {
        QFETCH(QByteArray, image);
        QFETCH(QStringList, lines);
        QFETCH(QString, state);
        QFETCH(bool, encrypted);
        QFETCH(QString, boots);
        QTemporaryDir dir;
        const QString path = write_set(dir, image);
        // The set's folder and its image give the same report.
        for (const QString& target : {path, dir.path()}) {
            const Run human = run({"inspect", target});
            QCOMPARE(human.exit_code, 0);
            for (const QString& line : lines) {
                QVERIFY2(human.out.contains(line), qPrintable(line + "\n---\n" + human.out));
            }
        }

        const Run scripted = run({"inspect", "--json", path});
        QCOMPARE(scripted.exit_code, 0);
        const QJsonObject json = scripted.json();
        QVERIFY2(!json.isEmpty(), qPrintable(scripted.out));
        // The human text went to standard error.
        QVERIFY(scripted.err.contains(lines.first()));
        QCOMPARE(json["command"].toString(), "inspect");
        QCOMPARE(json["exit_status"].toInt(), 0);
        QCOMPARE(json["ok"].toBool(), true);
        QCOMPARE(json["file"].toString(), QFileInfo(path).absoluteFilePath());
        QCOMPARE(json["size"].toInteger(), qint64(image.size()));
        QCOMPARE(json["looks_encrypted"].toBool(), encrypted);
        QCOMPARE(json["partition_table"]["state"].toString(), state);
        QCOMPARE(json["boot"]["partition"].toString(), boots);
        QCOMPARE(json["backup"]["mac_address"].toString(), SIM_MAC);
        if (state == "valid") {
            const QJsonArray entries = json["partition_table"]["entries"].toArray();
            QCOMPARE(entries.size(), 7);
            QCOMPARE(entries[5]["name"].toString(), "ota_1");
            QCOMPARE(entries[5]["offset"].toInteger(), qint64(0x90000));
            QCOMPARE(entries[5]["subtype"].toString(), "ota_1");
            QCOMPARE(json["apps"].toArray().size(), 3);
            QCOMPARE(json["apps"][0]["description"]["version"].toString(), "1.0.0");
            QCOMPARE(json["bootloader"]["chip"].toString(), "ESP32");
        }
    }

    void inspect_failures_data() {
        QTest::addColumn<QString>("case_");
        QTest::newRow("no such file") << "missing";
        QTest::newRow("a folder without an image") << "empty folder";
    }
    void inspect_failures() {
        QFETCH(QString, case_);
        QTemporaryDir dir;
        const QString target = case_ == "missing" ? dir.filePath("nothing.bin") : dir.path();
        const Run human = run({"inspect", target});
        QCOMPARE(human.exit_code, 1);
        QVERIFY2(human.err.contains("Inspect failed: "), qPrintable(human.err));
        QVERIFY(human.err.contains("does not exist"));
        const QJsonObject json = run({"inspect", target, "--json"}).json();
        QCOMPARE(json["exit_status"].toInt(), 1);
        QCOMPARE(json["ok"].toBool(true), false);
        QVERIFY(json["error"].toString().startsWith("Inspect failed: "));
    }

    // Each NVS partition's keys, secrets hidden unless revealed, a damaged entry named and
    // skipped; the same facts in --json.
    void inspect_shows_the_nvs_keys() {
        QTemporaryDir dir;
        QByteArray image = nvs_flash();
        // A byte of the key u8_max, entry 2 of the nvs partition's first page.
        image[0x9000 + 64 + 2 * 32 + 9] = char(image[0x9000 + 64 + 2 * 32 + 9] ^ 1);
        const QString path = write_set(dir, image);
        const Run human = run({"inspect", path});
        QCOMPARE(human.exit_code, 0);
        for (const QString& line :
             QStringList{"NVS nvs at 0x009000 (20.0 KB), format version 2: 4 namespaces, 21 keys",
                         "  Namespace       Key             Type   Value",
                         "  ints            u8_min          u8     0",
                         "  ints            u64_max         u64    18446744073709551615",
                         "  ints            i64_min         i64    -9223372036854775808",
                         "  texts           empty           string \"\"",
                         "  texts           ctrl            string \"tab\\there\\nline\"",
                         "  wifi            wifi_pass       string (hidden)",
                         "  wifi            api_token       blob   (hidden)",
                         "  blobs           small           blob   4 bytes, MD5 "
                         "2f249230a8e7c2bf6005ccd2679259ec, deadbeef",
                         "  blobs           big             blob   5000 bytes, MD5 "
                         "c407d39f592f79e4738d78b28bfca20a, 0b30557a",
                         "  Problem at 0x009080: entry 2 of page 0 has a wrong CRC32: skipped",
                         "NVS fctry at 0x050000 (12.0 KB), format version 1: 1 namespace, 5 keys",
                         "  factory         secret_key      string (hidden)",
                         "NVS spare at 0x053000 (12.0 KB): erased, no keys"}) {
            QVERIFY2(human.out.contains(line), qPrintable(line + "\n---\n" + human.out));
        }
        QVERIFY(!human.out.contains("u8_max"));
        QVERIFY(!human.out.contains("hunter22"));
        QVERIFY(!human.out.contains("do-not-show"));
        const Run revealed = run({"inspect", "--reveal", path});
        QVERIFY(revealed.out.contains("  wifi            wifi_pass       string \"hunter22\""));

        const QJsonObject json = run({"inspect", "--json", path}).json();
        const QJsonArray nvs = json["nvs"].toArray();
        QCOMPARE(nvs.size(), 21 + 5);
        const auto item = [&nvs](const QString& key) {
            for (const QJsonValue& value : nvs) {
                if (value["key"].toString() == key) {
                    return value.toObject();
                }
            }
            return QJsonObject();
        };
        QCOMPARE(item("u8_min")["partition"].toString(), "nvs");
        QCOMPARE(item("u8_min")["namespace"].toString(), "ints");
        QCOMPARE(item("u8_min")["type"].toString(), "u8");
        QCOMPARE(item("u8_min")["masked"].toBool(true), false);
        QCOMPARE(item("i64_min")["value"].toInteger(), std::numeric_limits<qint64>::min());
        QCOMPARE(item("i32_min")["value"].toInteger(), qint64(-2147483648LL));
        QCOMPARE(item("u32_max")["value"].toInteger(), qint64(4294967295LL));
        QCOMPARE(item("ctrl")["value"].toString(), "tab\there\nline");
        QCOMPARE(item("small")["value"].toString(), "deadbeef");
        QCOMPARE(item("big")["value"].toString().size(), 10000);
        QCOMPARE(item("wifi_pass")["masked"].toBool(), true);
        QVERIFY(item("wifi_pass")["value"].isNull());
        QCOMPARE(item("hw_rev")["partition"].toString(), "fctry");
        const QJsonArray problems = json["nvs_problems"].toArray();
        QCOMPARE(problems.size(), 1);
        QCOMPARE(problems[0]["partition"].toString(), "nvs");
        QCOMPARE(problems[0]["offset"].toInteger(), qint64(0x9080));
        QCOMPARE(problems[0]["problem"].toString(), "entry 2 of page 0 has a wrong CRC32: skipped");
        const QJsonObject revealed_json = run({"inspect", "--json", "--reveal", path}).json();
        for (const QJsonValue& value : revealed_json["nvs"].toArray()) {
            if (value["key"].toString() == "wifi_pass") {
                QCOMPARE(value["value"].toString(), "hunter22");
                QCOMPARE(value["masked"].toBool(true), false);
            }
        }
    }

    // The device's own table and NVS partitions, read and shown as from a file; nothing written.
    void inspect_a_device() {
        auto sim = start_sim(nvs_flash());
        const QByteArray before = sim->flash();
        const Run human = run({"inspect", "--port", sim->port_path()});
        QVERIFY2(human.exit_code == 0, qPrintable(human.err));
        for (const QString& line :
             QStringList{"Device:          " + sim->port_path() + ": ", "MAC " + SIM_MAC,
                         "Partition table: at 0x8000, 5 entries, its MD5 matches",
                         "NVS nvs at 0x009000 (20.0 KB), format version 2: 4 namespaces, 22 keys",
                         "  texts           server          string \"mqtt.example.com\"",
                         "  wifi            wifi_pass       string (hidden)",
                         "NVS fctry at 0x050000 (12.0 KB), format version 1: 1 namespace, 5 keys",
                         "NVS spare at 0x053000 (12.0 KB): erased, no keys"}) {
            QVERIFY2(human.out.contains(line), qPrintable(line + "\n---\n" + human.out));
        }
        QVERIFY(!human.out.contains("Bootloader:"));
        const QJsonObject json = run({"inspect", "--json", "--port", sim->port_path()}).json();
        QCOMPARE(json["ok"].toBool(), true);
        QCOMPARE(json["device_mac"].toString(), SIM_MAC);
        QCOMPARE(json["nvs"].toArray().size(), 22 + 5);
        QCOMPARE(json["nvs_problems"].toArray().size(), 0);
        QCOMPARE(json["partition_table"]["entries"].toArray().size(), 5);
        QVERIFY(sim->flash() == before);
    }

    // An empty file holds no image: it is named as such, not reported blank.
    void inspect_of_an_empty_file_fails() {
        QTemporaryDir dir;
        const QString path = write_set(dir, {});
        const Run human = run({"inspect", path});
        QCOMPARE(human.exit_code, 1);
        QVERIFY2(human.err.contains("Inspect failed: ") &&
                     human.err.contains("is empty (0 bytes): it holds no flash image."),
                 qPrintable(human.err));
        QVERIFY(!human.out.contains("blank"));
    }

    // "Looks encrypted" is a guess from the bytes; it is stated as fact only when the set's
    // device notes record that flash encryption was on.
    void encryption_is_a_fact_only_when_recorded_data() {
        QTest::addColumn<bool>("recorded");
        QTest::newRow("nothing records it") << false;
        QTest::newRow("the device notes record it") << true;
    }
    void encryption_is_a_fact_only_when_recorded() {
        QFETCH(bool, recorded);
        QTemporaryDir dir;
        const QString path = write_set(dir, pattern(1024 * 1024, 9));
        if (recorded) {
            write_all(dir.filePath("device_notes.txt"),
                      "Orvanta Firmware Backup - device notes\nFlash Encryption: on: the image is "
                      "encrypted with this chip's own key and works on this device alone\n");
        }
        const Run human = run({"inspect", path});
        QCOMPARE(human.exit_code, 0);
        QCOMPARE(human.out.contains("Flash encryption was on when it was read, as its backup set "
                                    "records"),
                 recorded);
        QCOMPARE(human.out.contains("Nothing beside it records flash encryption, so it may also "
                                    "be damaged or not a flash image at all."),
                 !recorded);
        QCOMPARE(human.out.contains("Device note:     Flash Encryption: on"), recorded);
    }

    // A set backed up through the CLI, then the device changed (or not) and compared.
    void compare_data() {
        QTest::addColumn<QList<int>>("changed");
        QTest::addColumn<int>("exit_code");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("identical")
            << QList<int>{} << 0 << QStringList{"holds the backup: all 1048576 bytes match"};
        QTest::newRow("one changed sector of nvs")
            << QList<int>{0x9abc} << 3
            << QStringList{"differs from the backup in 1 of 16 regions of 64 KiB:",
                           "  0x00009000-0x00009fff  4.0 KB    nvs", "Partitions that differ: nvs"};
        QTest::newRow("sectors of ota_1 and otadata")
            << QList<int>{0xE010, 0x93000, 0x94fff} << 3
            << QStringList{"differs from the backup in 2 of 16 regions of 64 KiB:",
                           "  0x0000e000-0x0000efff  4.0 KB    otadata",
                           "  0x00093000-0x00094fff  8.0 KB    ota_1",
                           "Partitions that differ: otadata, ota_1"};
    }
    void compare() {
        QFETCH(QList<int>, changed);
        QFETCH(int, exit_code);
        QFETCH(QStringList, lines);
        auto sim = start_sim(ota_flash());
        QTemporaryDir root;
        const QString image = backup(*sim, root.path());
        QVERIFY(!image.isEmpty());
        QByteArray device = sim->flash();
        for (const int at : changed) {
            device[at] = char(~device[at]);
        }
        sim->set_flash(device);

        const Run human = run({"compare", "--port", sim->port_path(), "--file", image});
        QVERIFY2(human.exit_code == exit_code, qPrintable(human.err));
        for (const QString& line : lines) {
            QVERIFY2(human.out.contains(line), qPrintable(line + "\n---\n" + human.out));
        }
        QVERIFY(human.err.contains(QString::fromUtf8("\u2713 MAC verified: ") + SIM_MAC));

        const Run scripted =
            run({"compare", "--json", "--port", sim->port_path(), "--file", image});
        QCOMPARE(scripted.exit_code, exit_code);
        const QJsonObject json = scripted.json();
        QVERIFY2(!json.isEmpty(), qPrintable(scripted.out));
        QVERIFY(scripted.err.contains(lines.first()));
        QCOMPARE(json["command"].toString(), "compare");
        QCOMPARE(json["exit_status"].toInt(), exit_code);
        QCOMPARE(json["ok"].toBool(), true);
        QCOMPARE(json["identical"].toBool(), changed.isEmpty());
        QCOMPARE(json["device_mac"].toString(), SIM_MAC);
        QCOMPARE(json["regions"].toInt(), 16);
        QCOMPARE(json["image_size"].toInteger(), qint64(1024 * 1024));
        const QJsonArray differences = json["differences"].toArray();
        QCOMPARE(differences.size() > 0, !changed.isEmpty());
        if (!differences.isEmpty()) {
            QCOMPARE(differences.last()["areas"].toArray().last().toString(),
                     json["differing_areas"].toArray().last().toString());
        }
        QVERIFY(sim->flash() == device); // compared, never changed
    }

    // A key changed on the device since the backup: compare names it by namespace/key.
    void compare_names_the_changed_keys() {
        auto sim = start_sim(nvs_flash());
        QTemporaryDir root;
        const QString image = backup(*sim, root.path());
        QVERIFY(!image.isEmpty());
        QByteArray device = sim->flash();
        // The same CSV with the server and the Wi-Fi password changed.
        place(device, 0x9000, nvs_fixture("nvs_v2_changed.bin"));
        sim->set_flash(device);

        const Run human = run({"compare", "--port", sim->port_path(), "--file", image});
        QVERIFY2(human.exit_code == 3, qPrintable(human.err));
        for (const QString& line : QStringList{
                 "Partitions that differ: nvs", "NVS nvs, keys that differ (backup -> device):",
                 QString::fromUtf8("  texts/server changed: \"mqtt.example.com\" \u2192 "
                                   "\"mqtt.example.org\""),
                 QString::fromUtf8("  wifi/wifi_pass changed: (hidden) \u2192 (hidden)")}) {
            QVERIFY2(human.out.contains(line), qPrintable(line + "\n---\n" + human.out));
        }
        QVERIFY(!human.out.contains("hunter"));

        const QJsonObject json =
            run({"compare", "--json", "--port", sim->port_path(), "--file", image}).json();
        QCOMPARE(json["exit_status"].toInt(), 3);
        const QJsonArray changes = json["nvs_changes"].toArray();
        QCOMPARE(changes.size(), 2);
        QCOMPARE(changes[0]["partition"].toString(), "nvs");
        QCOMPARE(changes[0]["namespace"].toString(), "texts");
        QCOMPARE(changes[0]["key"].toString(), "server");
        QCOMPARE(changes[0]["change"].toString(), "changed");
        QCOMPARE(changes[0]["backup_value"].toString(), "mqtt.example.com");
        QCOMPARE(changes[0]["device_value"].toString(), "mqtt.example.org");
        QCOMPARE(changes[1]["key"].toString(), "wifi_pass");
        QCOMPARE(changes[1]["masked"].toBool(), true);
        QVERIFY(changes[1]["device_value"].isNull());
        QVERIFY(sim->flash() == device); // compared, never changed
    }

    void compare_refuses_another_device() {
        auto sim = start_sim(ota_flash());
        QTemporaryDir root;
        const QString image = backup(*sim, root.path());
        QVERIFY(!image.isEmpty());
        auto other = start_sim(ota_flash(), QByteArray::fromHex("240ac4999999"));
        const Run result =
            run({"compare", "--json", "--port", other->port_path(), "--file", image});
        QCOMPARE(result.exit_code, 1);
        QVERIFY2(result.err.contains("Compare failed: The device on "), qPrintable(result.err));
        const QJsonObject json = result.json();
        QCOMPARE(json["ok"].toBool(true), false);
        QCOMPARE(json["identical"].toBool(true), false);
        QCOMPARE(json["device_mac"].toString(), "24:0a:c4:99:99:99");
        QVERIFY(json["error"].toString().contains("is not the device this backup was made from"));
    }

    void list_sets() {
        QTemporaryDir root;
        auto sim = start_sim(ota_flash());
        const QString first = backup(*sim, root.path());
        QVERIFY(!first.isEmpty());
        // An interrupted backup of another device, by hand.
        const QString other = root.filePath("aa_bb_cc_01_02_03_20260101_101010");
        QDir().mkpath(other);
        write_all(other + "/firmware_full.bin", ota_flash().left(128 * 1024));

        const Run human = run({"list", "--output", root.path()});
        QCOMPARE(human.exit_code, 0);
        const QStringList expected{
            "Backups in " + QFileInfo(root.path()).absoluteFilePath() + ": 2 sets of 2 devices",
            SIM_MAC + " (1 set)",
            "complete    ESP32-D0WD-V3 (revision v3.0), 1.0 MB, blink 1.2.0",
            "    " + QFileInfo(first).absolutePath(),
            "aa:bb:cc:01:02:03 (1 set)",
            "  2026-01-01 10:10:10  incomplete  chip unknown, 128.0 KB, blink 1.0.0",
            "    There is no backup_info.txt: the backup did not finish"};
        for (const QString& line : expected) {
            QVERIFY2(human.out.contains(line), qPrintable(line + "\n---\n" + human.out));
        }

        const Run scripted = run({"list", "--json", "--output", root.path()});
        QCOMPARE(scripted.exit_code, 0);
        const QJsonObject json = scripted.json();
        QVERIFY2(!json.isEmpty(), qPrintable(scripted.out));
        QCOMPARE(json["command"].toString(), "list");
        QCOMPARE(json["root_exists"].toBool(), true);
        const QJsonArray devices = json["devices"].toArray();
        QCOMPARE(devices.size(), 2);
        QCOMPARE(devices[0]["mac_address"].toString(), SIM_MAC);
        const QJsonObject set = devices[0]["sets"][0].toObject();
        QCOMPARE(set["state"].toString(), "complete");
        QCOMPARE(set["path"].toString(), QFileInfo(first).absolutePath());
        QCOMPARE(set["flash_size"].toInteger(), qint64(1024 * 1024));
        QCOMPARE(set["firmware"]["project_name"].toString(), "blink");
        QCOMPARE(set["firmware"]["version"].toString(), "1.2.0");
        QVERIFY(set["problem"].isNull());
        QCOMPARE(devices[1]["sets"][0]["state"].toString(), "incomplete");
    }

    void list_without_backups() {
        // The default root under HOME does not exist: nothing to list, and nothing is made.
        const Run result = run({"list", "--json"});
        QCOMPARE(result.exit_code, 0);
        QVERIFY(result.err.contains("No backups: "));
        const QJsonObject json = result.json();
        QCOMPARE(json["root_exists"].toBool(true), false);
        QCOMPARE(json["devices"].toArray().size(), 0);
        QVERIFY(!QFileInfo::exists(home_.filePath("Documents/OrvantaBackups")));
        write_all(home_.filePath("file"), "x");
        QCOMPARE(run({"list", "--output", home_.filePath("file")}).exit_code, 1);
    }

    // info, backup and restore with --json: one object each, the human text on standard error.
    void device_commands_in_json() {
        auto sim = start_sim(ota_flash());
        QTemporaryDir root;

        const Run info = run({"info", "--json", "--port", sim->port_path()});
        QCOMPARE(info.exit_code, 0);
        QJsonObject json = info.json();
        QVERIFY2(!json.isEmpty(), qPrintable(info.out));
        QCOMPARE(json["command"].toString(), "info");
        QCOMPARE(json["ok"].toBool(), true);
        QCOMPARE(json["mac_address"].toString(), SIM_MAC);
        QCOMPARE(json["chip_type"].toString(), "ESP32-D0WD-V3 (revision v3.0)");
        QCOMPARE(json["flash_size"].toInteger(), qint64(1024 * 1024));
        QCOMPARE(json["crystal_freq"].toInt(), 40);
        QVERIFY(info.err.contains("MAC address: " + SIM_MAC));

        const Run backup =
            run({"backup", "--json", "--port", sim->port_path(), "--output", root.path()});
        QCOMPARE(backup.exit_code, 0);
        json = backup.json();
        QVERIFY2(!json.isEmpty(), qPrintable(backup.out));
        QCOMPARE(json["command"].toString(), "backup");
        const QString image = json["backup_path"].toString();
        QVERIFY(read_all(image) == sim->flash());
        QCOMPARE(json["md5_checksum"].toString(), md5_hex(sim->flash()));
        QCOMPARE(json["file_size"].toInteger(), qint64(1024 * 1024));
        QCOMPARE(json["mac_address"].toString(), SIM_MAC);
        QVERIFY(QFileInfo::exists(json["info_path"].toString()));
        QVERIFY(backup.err.contains("Backup file: " + image));

        const QByteArray original = sim->flash();
        QByteArray changed = original;
        changed[0x9100] = char(~changed[0x9100]);
        sim->set_flash(changed);
        const Run restore =
            run({"restore", "--json", "--yes", "--port", sim->port_path(), "--file", image});
        QCOMPARE(restore.exit_code, 0);
        json = restore.json();
        QVERIFY2(!json.isEmpty(), qPrintable(restore.out));
        QCOMPARE(json["command"].toString(), "restore");
        QCOMPARE(json["restored"].toBool(), true);
        QCOMPARE(json["file"].toString(), QFileInfo(image).absoluteFilePath());
        QVERIFY(sim->flash() == original);
    }

    void device_command_failures_in_json_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("error");
        QTest::newRow("info on a missing port") << "info"
                                                << "Failed to read device info on ";
        QTest::newRow("restore to another device") << "restore"
                                                   << "MAC address mismatch!";
        QTest::newRow("inspect on a missing port") << "inspect"
                                                   << "Reading the configuration failed: ";
    }
    void device_command_failures_in_json() {
        QFETCH(QString, command);
        QFETCH(QString, error);
        QTemporaryDir dir;
        Run result;
        std::unique_ptr<Esp32Simulator> sim;
        if (command == "info" || command == "inspect") {
            result = run({command, "--json", "--port", dir.filePath("no-such-port")});
        } else {
            sim = start_sim(ota_flash(), QByteArray::fromHex("240ac4999999"));
            const QString image = write_set(dir, ota_flash());
            result =
                run({"restore", "--json", "--yes", "--port", sim->port_path(), "--file", image});
        }
        QCOMPARE(result.exit_code, 1);
        const QJsonObject json = result.json();
        QVERIFY2(!json.isEmpty(), qPrintable(result.out));
        QCOMPARE(json["command"].toString(), command);
        QCOMPARE(json["ok"].toBool(true), false);
        QCOMPARE(json["exit_status"].toInt(), 1);
        QVERIFY2(json["error"].toString().contains(error), qPrintable(json["error"].toString()));
        // The core's own diagnostic lines went to standard error too.
        if (command == "info") {
            QVERIFY(result.err.contains("Failed to read chip info: "));
        }
    }
};

QTEST_GUILESS_MAIN(TestCliCommands)
#include "test_cli_commands.moc"
