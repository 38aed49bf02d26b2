// Backup and restore through the window's buttons: confirmations, the worker with its live
// progress display, the result boxes, the folder and file choosers, "Open Backup Folder", and
// the refusals while the other operation runs. On the simulated ESP32 over the real serial path;
// the percentage sequence of a 4 MB flash on a scripted session.

#include "scripted_session.h"
#include "stdout_capture.h"
#include "window_fixture.h"

#include <QFileInfo>
#include <QRegularExpression>

using namespace orvanta;
using namespace orvanta::test;

namespace {

const QString IDLE_READY =
    QStringLiteral("backup=1 restore=0 refresh=1 combo=1 browse=11 open=1 help=1");
const QString IDLE_BOTH =
    QStringLiteral("backup=1 restore=1 refresh=1 combo=1 browse=11 open=1 help=1");

const QString CONFIRM_RESTORE_TITLE = QStringLiteral("⚠️ CONFIRM RESTORE");
const QString LAST_CHANCE_TITLE = QStringLiteral("⚠️ LAST CHANCE");
const QString RESTORE_CLOSE_QUESTION =
    QStringLiteral("A restore is writing the device's flash. Closing now leaves the device without "
                   "working firmware. Close anyway?");
const QString BACKUP_CLOSE_QUESTION =
    QStringLiteral("A backup is reading the device's flash. Closing now stops it and leaves an "
                   "incomplete backup on disk. Close anyway?");

QStringList starting_with(const QStringList& lines, const QString& prefix) {
    QStringList found;
    for (const QString& line : lines)
        if (line.startsWith(prefix))
            found << line;
    return found;
}

QByteArray pattern(int size, char seed) {
    QByteArray data(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        data[i] = static_cast<char>((i * 31 + seed) & 0xFF);
    return data;
}

} // namespace

class TestWindowTransfer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> backup_root;
    std::shared_ptr<ScriptedPrompts> prompts;
    std::unique_ptr<sim::Esp32Simulator> simulator;
    QStringList opened_folders;

    std::unique_ptr<MainWindow> make_window(SessionFactory factory = open_session,
                                            QList<SerialPort> ports = {}) {
        if (ports.isEmpty())
            ports = {{simulator->port_path(), BRIDGE, QStringLiteral("USB VID:PID=10C4:EA60")}};
        MainWindowOptions options;
        options.prompts = prompts;
        options.port_enumerator = [ports] {
            return ports;
        };
        options.session_factory = std::move(factory);
        options.backup_root = backup_root->path();
        options.open_folder = [this](const QString& folder) {
            opened_folders << folder;
        };
        auto window = std::make_unique<MainWindow>(options);
        window->backup_manager->set_pause_function([](std::chrono::milliseconds) {});
        return window;
    }

    // The window after its start-up read of the device.
    std::unique_ptr<MainWindow> ready_window(SessionFactory factory = open_session,
                                             QList<SerialPort> ports = {}) {
        auto window = make_window(std::move(factory), std::move(ports));
        if (!QTest::qWaitFor([&] { return window->progress_text_var.get() == "Ready to backup"; },
                             60000) ||
            !settle(*window))
            return nullptr;
        return window;
    }

    // A backup set of the simulated device holding `image`, picked as the restore file.
    QString pick_backup_set(MainWindow& window, const QByteArray& image,
                            const QString& mac = SIM_MAC) {
        const QString image_path = write_backup_set(
            window, backup_root->filePath(QStringLiteral("set_") + QString(mac).remove(':')), image,
            mac);
        prompts->choices << image_path;
        window.browse_restore_btn->click();
        return image_path;
    }

private slots:
    void init() {
        backup_root = std::make_unique<QTemporaryDir>();
        prompts = std::make_shared<ScriptedPrompts>();
        simulator = start_simulator();
        opened_folders.clear();
    }
    void cleanup() { simulator.reset(); }

    void a_backup_through_the_button() {
        auto window = ready_window();
        QVERIFY(window);
        const auto texts = record(window->progress_text_var);
        prompts->answers << true;
        window->backup_btn->click();
        // At once, before the worker has posted anything.
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=0 restore=0 refresh=0 combo=0 browse=11 open=1 help=1"));
        QCOMPARE(window->running_operation(), Operation::Backup);
        QCOMPARE(window->progress_percent_label->text(), QStringLiteral("0%"));
        QVERIFY(settle(*window));

        QCOMPARE(prompts->titles(), (QStringList{"Confirm Backup", "Backup Complete"}));
        QCOMPARE(prompts->calls[0].kind, QStringLiteral("yes_no"));
        QCOMPARE(prompts->calls[0].text,
                 QStringLiteral("Start full 4MB flash backup?\n\nThis will take 2-5 minutes.\n"
                                "Do not disconnect the device during backup."));
        const QString box = prompts->calls[1].text;
        const QRegularExpression shape(
            QStringLiteral("^Firmware backup completed successfully!\n\nBackup file: "
                           "firmware_full.bin\nSize: 1.0 MB\nMD5: ([0-9a-f]{32})\n\nLocation: "
                           "(.+)$"));
        const auto match = shape.match(box);
        QVERIFY2(match.hasMatch(), qPrintable(box));
        const QString folder = match.captured(2);
        QCOMPARE(QFileInfo(folder).dir().path(), backup_root->path());
        QVERIFY(QFileInfo(folder).fileName().startsWith(QStringLiteral("24_0a_c4_12_34_56_")));
        const QByteArray image = read_file(folder + QStringLiteral("/firmware_full.bin"));
        QVERIFY(image == simulator->flash());
        QCOMPARE(match.captured(1), md5_of(image));
        QVERIFY(QFileInfo::exists(folder + QStringLiteral("/backup_info.txt")));

        QCOMPARE(window->progress_var.get(), 100.0);
        QCOMPARE(window->progress_bar->value(), window->progress_bar->maximum());
        QCOMPARE(window->progress_percent_label->text(), QStringLiteral("100%"));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Backup complete!"));
        QVERIFY(texts->contains(QStringLiteral("Reading flash: 4.0 KB / 1.0 MB (0.4%)")));
        QCOMPARE(window->running_operation(), Operation::None);
        QCOMPARE(control_states(*window), IDLE_READY);
        QVERIFY(!simulator->stats().host_connected);
    }

    void no_to_the_backup_question_changes_nothing() {
        auto window = ready_window();
        QVERIFY(window);
        window->progress_var.set(42.0);
        window->progress_percent_var.set(QStringLiteral("42.0%"));
        const QString states = control_states(*window);
        const QString text = window->progress_text_var.get();
        const int commands = simulator->stats().commands;
        prompts->answers << false;
        window->backup_btn->click();
        QCOMPARE(prompts->titles(), (QStringList{"Confirm Backup"}));
        QVERIFY(!window->has_running_workers());
        QCOMPARE(window->running_operation(), Operation::None);
        QCOMPARE(control_states(*window), states);
        QCOMPARE(window->progress_var.get(), 42.0);
        QCOMPARE(window->progress_percent_label->text(), QStringLiteral("42.0%"));
        QCOMPARE(window->progress_text_var.get(), text);
        QCOMPARE(simulator->stats().commands, commands);
    }

    void percentage_sequence_of_a_4mb_backup() {
        auto device = std::make_shared<testing::FakeDevice>();
        device->flash = pattern(4 * 1024 * 1024, 5);
        auto window =
            ready_window(testing::scripted_factory(device),
                         {{QStringLiteral("/dev/ttyFAKE"), BRIDGE, QStringLiteral("n/a")}});
        QVERIFY(window);
        const auto percents = record(window->progress_percent_var);
        const auto texts = record(window->progress_text_var);
        prompts->answers << true;
        window->backup_btn->click();
        QVERIFY(settle(*window));
        QCOMPARE(prompts->calls.last().title, QStringLiteral("Backup Complete"));

        QList<QString> seen = *percents;
        seen.removeFirst(); // the value shown when the recording began
        QCOMPARE(seen.takeFirst(), QStringLiteral("0%")); // right after the start
        int phases = 0;
        while (!seen.isEmpty() && seen.first() == QStringLiteral("0.0%")) {
            seen.removeFirst();
            ++phases;
        }
        QVERIFY(phases >= 3); // connecting, connected, stub...
        QVERIFY(seen.size() >= 1024 + 2);
        for (int chunk = 1; chunk <= 1024; ++chunk) {
            char expected[16];
            std::snprintf(expected, sizeof expected, "%.1f%%", chunk / 1024.0 * 100.0);
            QCOMPARE(seen.takeFirst(), QString::fromLatin1(expected).replace(',', '.'));
        }
        QCOMPARE(seen.takeLast(), QStringLiteral("100%"));
        QVERIFY(seen.size() >= 1);
        for (const QString& closing : seen)
            QCOMPARE(closing, QStringLiteral("100.0%")); // checksum, complete
        QCOMPARE(percents->count(QStringLiteral("0.1%")), 1);
        QCOMPARE(percents->count(QStringLiteral("2.1%")), 2); // chunks 21 and 22
        QVERIFY(texts->contains(QStringLiteral("Reading flash: 4.0 KB / 4.0 MB (0.1%)")));
        // Exact ties round to the even digit, in the report and in the label.
        QVERIFY(texts->contains(QStringLiteral("Reading flash: 1.2 MB / 4.0 MB (31.2%)")));
        QVERIFY(texts->contains(QStringLiteral("Reading flash: 256.0 KB / 4.0 MB (6.2%)")));
        QCOMPARE(percents->count(QStringLiteral("31.2%")), 2); // chunks 319 and 320 (31.25)
        QCOMPARE(percents->count(QStringLiteral("31.3%")), 1); // chunk 321
        QCOMPARE(percents->count(QStringLiteral("6.2%")), 2);  // chunks 63 and 64 (6.25)
        QCOMPARE(percents->count(QStringLiteral("6.3%")), 1);  // chunk 65
        QVERIFY(texts->contains(QStringLiteral("Calculating checksum...")));
        QCOMPARE(texts->last(), QStringLiteral("Backup complete!"));
    }

    void a_failed_backup() {
        auto window = ready_window();
        QVERIFY(window);
        // A chosen folder is used as it is: under a file it cannot be created.
        const QString blocker = backup_root->filePath(QStringLiteral("a file"));
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        prompts->choices << blocker + QStringLiteral("/backups");
        window->browse_backup_btn->click();
        QCOMPARE(window->backup_manager->output_directory(), blocker + QStringLiteral("/backups"));
        window->progress_var.set(37.5);
        prompts->answers << true;
        testing::StdoutCapture console;
        window->backup_btn->click();
        QVERIFY(settle(*window));
        // The reason reaches the console as one line, whatever the box shows.
        const QStringList failures =
            starting_with(console.lines(), QStringLiteral("Backup failed: "));
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures[0].contains(blocker), qPrintable(failures[0]));
        QCOMPARE(prompts->titles(),
                 (QStringList{"Select Backup Location", "Confirm Backup", "Backup Failed"}));
        QCOMPARE(prompts->calls.last().kind, QStringLiteral("error"));
        QVERIFY2(prompts->calls.last().text.startsWith(
                     QStringLiteral("Backup operation failed:\n\nBackup failed: ")),
                 qPrintable(prompts->calls.last().text));
        QCOMPARE(window->progress_var.get(), 0.0);
        QCOMPARE(window->progress_bar->value(), 0);
        QCOMPARE(window->progress_percent_label->text(), QStringLiteral("0%"));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Backup failed"));
        QCOMPARE(control_states(*window), IDLE_READY);
    }

    void a_backup_failing_mid_read_says_what_it_left() {
        auto window = ready_window();
        QVERIFY(window);
        // Every read of the second 64 KiB region arrives damaged: the read gives up there.
        sim::SimFaults faults;
        faults.corrupt_read_offset = 64 * 1024 + 100;
        simulator->set_faults(faults);
        const auto texts = record(window->progress_text_var);
        prompts->answers << true;
        window->backup_btn->click();
        QVERIFY(settle(*window));
        QCOMPARE(prompts->titles(), (QStringList{"Confirm Backup", "Backup Failed"}));
        // The core's failure as its last report gave it, shown whole: nothing cut or reworded.
        const qsizetype shown = texts->lastIndexOf(QStringLiteral("Backup failed"));
        QVERIFY(shown > 0);
        const QString failure = texts->at(shown - 1);
        QVERIFY2(failure.startsWith(QStringLiteral("Backup failed: ")), qPrintable(failure));
        QCOMPARE(prompts->calls.last().text,
                 QStringLiteral("Backup operation failed:\n\n") + failure);
        // It names what it left: the set's folder, with a partial image and no information file.
        const QStringList sets =
            QDir(backup_root->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(sets.size(), 1);
        const QString folder = QDir(backup_root->path()).filePath(sets.first());
        QVERIFY2(failure.contains(QDir::toNativeSeparators(folder)), qPrintable(failure));
        QVERIFY2(failure.contains(QStringLiteral("backup_info.txt")), qPrintable(failure));
        QCOMPARE(QFileInfo(folder + QStringLiteral("/firmware_full.bin")).size(), 64 * 1024);
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/backup_info.txt")));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Backup failed"));
    }

    void the_backup_folder_choice() {
        auto window = make_window();
        const QString start = window->backup_dir_var.get();
        prompts->choices << std::nullopt << backup_root->filePath(QStringLiteral("elsewhere"));
        window->browse_backup_btn->click();
        QCOMPARE(window->backup_dir_var.get(), start);
        QCOMPARE(window->backup_manager->output_directory(), start);
        window->browse_backup_btn->click();
        QCOMPARE(prompts->calls[1].title, QStringLiteral("Select Backup Location"));
        QCOMPARE(prompts->calls[1].text, start); // the chooser starts in the shown folder
        QCOMPARE(window->backup_dir_var.get(), backup_root->filePath(QStringLiteral("elsewhere")));
        QCOMPARE(window->backup_manager->output_directory(),
                 backup_root->filePath(QStringLiteral("elsewhere")));
        QVERIFY(!QFileInfo::exists(backup_root->filePath(QStringLiteral("elsewhere"))));
    }

    void open_backup_folder_data() {
        QTest::addColumn<bool>("exists");
        QTest::newRow("existing folder") << true;
        QTest::newRow("missing folder") << false;
    }
    void open_backup_folder() {
        QFETCH(bool, exists);
        auto window = make_window();
        const QString folder = backup_root->filePath(QStringLiteral("with space 'and' \"quotes\""));
        if (exists)
            QVERIFY(QDir().mkpath(folder));
        prompts->choices << folder;
        window->browse_backup_btn->click();
        window->open_folder_btn->click();
        if (exists) {
            QCOMPARE(opened_folders, QStringList{folder});
            QCOMPARE(prompts->calls.size(), 1);
        } else {
            QVERIFY(opened_folders.isEmpty());
            QCOMPARE(prompts->calls.last().kind, QStringLiteral("error"));
            QCOMPARE(prompts->calls.last().title, QStringLiteral("Error"));
            QCOMPARE(prompts->calls.last().text,
                     QStringLiteral("Backup directory does not exist."));
        }
    }

    void the_restore_file_choice() {
        auto window = ready_window();
        QVERIFY(window);
        prompts->choices << std::nullopt;
        window->browse_restore_btn->click();
        QCOMPARE(window->restore_file_var.get(), QStringLiteral("No file selected"));
        QVERIFY(!window->restore_btn->isEnabled());
        const PromptCall call = prompts->calls.first();
        QCOMPARE(call.kind, QStringLiteral("file"));
        QCOMPARE(call.title, QStringLiteral("Select Backup File"));
        QCOMPARE(call.text, window->backup_dir_var.get());
        QCOMPARE(call.filters.size(), 2);
        QCOMPARE(call.filters[0].name, QStringLiteral("Firmware Binary"));
        QCOMPARE(call.filters[0].pattern, QStringLiteral("*.bin"));
        QCOMPARE(call.filters[1].name, QStringLiteral("All Files"));
        QCOMPARE(call.filters[1].pattern, QStringLiteral("*.*"));
        const QString image = pick_backup_set(*window, pattern(4096, 1));
        QCOMPARE(window->restore_file_var.get(), image);
        QCOMPARE(control_states(*window), IDLE_BOTH);
    }

    void a_restore_through_both_confirmations() {
        auto window = ready_window();
        QVERIFY(window);
        const QByteArray image = pattern(FLASH_SIZE, 9);
        QVERIFY(image != simulator->flash());
        const QString file = pick_backup_set(*window, image);
        const auto percents = record(window->progress_percent_var);
        const auto texts = record(window->progress_text_var);
        prompts->answers << true << true;
        window->restore_btn->click();
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=0 restore=0 refresh=0 combo=0 browse=11 open=1 help=1"));
        QCOMPARE(window->running_operation(), Operation::Restore);
        QVERIFY(settle(*window));

        QCOMPARE(prompts->titles(), (QStringList{"Select Backup File", CONFIRM_RESTORE_TITLE,
                                                 LAST_CHANCE_TITLE, "Restore Complete"}));
        QCOMPARE(prompts->calls[1].text,
                 QStringLiteral("⚠️⚠️⚠️ FINAL WARNING ⚠️⚠️⚠️\n\n"
                                "This will COMPLETELY ERASE your device flash!\n"
                                "All current data will be PERMANENTLY LOST!\n\n"
                                "Device MAC: 24:0a:c4:12:34:56\nBackup MAC: 24:0a:c4:12:34:56\n"
                                "✓ MAC addresses match\n\n"
                                "Restore file:\nfirmware_full.bin\n\n"
                                "This operation:\n"
                                "• Will take 5-10 minutes\n"
                                "• CANNOT be undone\n"
                                "• May brick device if interrupted\n\n"
                                "Do NOT disconnect device during restore!\n\n"
                                "Are you ABSOLUTELY SURE you want to continue?"));
        // Enter at the first question goes on, at the last one it cancels.
        QCOMPARE(prompts->calls[1].default_answer, QStringLiteral("Yes"));
        QCOMPARE(prompts->calls[2].default_answer, QStringLiteral("No"));
        QCOMPARE(prompts->calls[2].text,
                 QStringLiteral("Last chance to cancel!\n\n"
                                "Click YES to ERASE device and restore backup.\n"
                                "Click NO to cancel safely."));
        QCOMPARE(prompts->calls[3].kind, QStringLiteral("info"));
        QCOMPARE(prompts->calls[3].text,
                 QStringLiteral("Firmware restore completed successfully!\n\n"
                                "Your device has been restored to the backup state.\n"
                                "The device will now restart.\n\n"
                                "Please wait for the device to boot up completely."));
        QVERIFY(simulator->flash() == image);

        // 0% through the MAC reports, 0.0% from "Connecting to device..." on, then per block.
        const int connecting = texts->indexOf(QStringLiteral("Connecting to device..."));
        QVERIFY(connecting > 0);
        QVERIFY(texts->contains(QStringLiteral("Verifying device MAC address...")));
        QCOMPARE(percents->mid(1, 3), (QList<QString>{"0%", "0%", "0%"})); // start, MAC reports
        QVERIFY(percents->contains(QStringLiteral("0.0%")));
        QVERIFY(percents->contains(QStringLiteral("0.4%")));
        QCOMPARE(percents->at(percents->size() - 2), QStringLiteral("100.0%"));
        QCOMPARE(percents->last(), QStringLiteral("100%"));
        QCOMPARE(texts->last(), QStringLiteral("Restore complete!"));
        QCOMPARE(window->progress_var.get(), 100.0);
        QCOMPARE(window->running_operation(), Operation::None);
        QCOMPARE(control_states(*window), IDLE_BOTH);
        QCOMPARE(window->restore_file_var.get(), file);
    }

    void no_at_a_confirmation_data() {
        QTest::addColumn<QList<bool>>("answers");
        QTest::addColumn<QStringList>("asked");
        QTest::newRow("first") << QList<bool>{false} << QStringList{CONFIRM_RESTORE_TITLE};
        QTest::newRow("second") << QList<bool>{true, false}
                                << QStringList{CONFIRM_RESTORE_TITLE, LAST_CHANCE_TITLE};
    }
    void no_at_a_confirmation() {
        QFETCH(QList<bool>, answers);
        QFETCH(QStringList, asked);
        auto window = ready_window();
        QVERIFY(window);
        const QByteArray flash = simulator->flash();
        pick_backup_set(*window, pattern(FLASH_SIZE, 3));
        prompts->calls.clear();
        const QString states = control_states(*window);
        const QString text = window->progress_text_var.get();
        const int commands = simulator->stats().commands;
        prompts->answers = answers;
        window->restore_btn->click();
        QCOMPARE(prompts->titles(), asked);
        QVERIFY(!window->has_running_workers());
        QCOMPARE(window->running_operation(), Operation::None);
        QCOMPARE(control_states(*window), states);
        QCOMPARE(window->progress_text_var.get(), text);
        QCOMPARE(simulator->stats().commands, commands);
        QVERIFY(simulator->flash() == flash);
    }

    void refused_before_any_confirmation_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        const QString mismatch = QStringLiteral(
            "⚠️ Cannot restore this backup!\n\nDevice MAC:  24:0a:c4:12:34:56\nBackup MAC:  "
            "%1\n\n"
            "This backup is from a DIFFERENT device.\nRestoring it may BRICK your device!\n\n"
            "Please select the correct backup file.");
        QTest::newRow("another device's backup")
            << "other device"
            << "MAC Address Mismatch" << mismatch.arg("aa:bb:cc:dd:ee:ff");
        QTest::newRow("no backup_info.txt beside the image")
            << "no info"
            << "MAC Address Mismatch"
            << mismatch.arg("Unknown") +
                   "\n\nThere is no backup_info.txt next to the image in {folder}, so nothing "
                   "records which device the image came from.";
        const auto refused = [](const QString& reason) {
            return "This backup cannot be restored:\n\n" + reason +
                   "\n\nThe device has not been touched. Choose another backup file, or make a "
                   "new backup of this device.";
        };
        QTest::newRow("image shorter than its Backup Size")
            << "truncated"
            << "Restore Refused"
            << refused("The image's size of 4095 bytes differs from the Backup Size 4096 bytes "
                       "recorded "
                       "in backup_info.txt: the image file is damaged or was changed.");
        QByteArray changed = pattern(4096, 1);
        changed[7] = char(~changed[7]);
        QTest::newRow("image changed since the backup")
            << "changed"
            << "Restore Refused"
            << refused("The image's MD5 " + md5_of(changed) + " differs from the MD5 Checksum " +
                       md5_of(pattern(4096, 1)) +
                       " recorded in backup_info.txt: the image file is damaged or was changed.");
        QTest::newRow("the file has gone") << "gone"
                                           << "File Not Found"
                                           << "The selected backup file does not exist.";
        QTest::newRow("no file picked") << "none"
                                        << "No File"
                                        << "Please select a backup file first.";
    }
    void refused_before_any_confirmation() {
        QFETCH(QString, setup);
        QFETCH(QString, title);
        QFETCH(QString, text);
        auto window = ready_window();
        QVERIFY(window);
        if (setup == "other device") {
            pick_backup_set(*window, pattern(4096, 1), QStringLiteral("aa:bb:cc:dd:ee:ff"));
        } else if (setup == "no info" || setup == "gone") {
            const QString image = pick_backup_set(*window, pattern(4096, 1));
            QFile::remove(QFileInfo(image).dir().filePath(setup == "gone"
                                                              ? QStringLiteral("firmware_full.bin")
                                                              : QStringLiteral("backup_info.txt")));
            text.replace("{folder}", QDir::toNativeSeparators(QFileInfo(image).path()));
        } else if (setup == "truncated" || setup == "changed") {
            const QString image = pick_backup_set(*window, pattern(4096, 1));
            QByteArray bytes = pattern(4096, 1);
            if (setup == "truncated") {
                bytes.chop(1);
            } else {
                bytes[7] = char(~bytes[7]);
            }
            QFile file(image);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(bytes);
            file.close();
        }
        prompts->calls.clear();
        prompts->answers << true << true;
        window->start_restore();
        QCOMPARE(prompts->calls.size(), 1);
        QCOMPARE(prompts->calls[0].kind, QStringLiteral("error"));
        QCOMPARE(prompts->calls[0].title, title);
        QCOMPARE(prompts->calls[0].text, text);
        QVERIFY(!window->has_running_workers());
        QCOMPARE(window->running_operation(), Operation::None);
    }

    void a_damaged_image_is_refused_before_any_confirmation_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("reason_part");
        QTest::newRow("changed since its backup") << "changed"
                                                  << "differs from the MD5 Checksum";
        QTest::newRow("empty image") << "empty"
                                     << "is empty";
        QTest::newRow("larger than the device's flash") << "too large"
                                                        << "larger than the device";
    }
    void a_damaged_image_is_refused_before_any_confirmation() {
        QFETCH(QString, setup);
        QFETCH(QString, reason_part);
        auto window = ready_window();
        QVERIFY(window);
        const QByteArray flash = simulator->flash();
        QByteArray image = pattern(FLASH_SIZE, 7);
        if (setup == "empty")
            image.clear();
        else if (setup == "too large")
            image += pattern(4096, 8);
        const QString file = pick_backup_set(*window, image);
        if (setup == "changed") {
            image[100] = char(~image[100]);
            QFile changed(file);
            QVERIFY(changed.open(QIODevice::WriteOnly));
            changed.write(image);
        }
        const std::optional<QString> reason =
            window->backup_manager->check_restore_image(file, *window->chip_info.load());
        QVERIFY(reason);
        QVERIFY2(reason->contains(reason_part), qPrintable(*reason));
        prompts->calls.clear();
        prompts->answers << true << true;
        const int commands = simulator->stats().commands;
        testing::StdoutCapture console;
        // Refused the same way each time: nothing of it depends on an earlier attempt.
        for (int attempt = 0; attempt < 2; ++attempt)
            window->restore_btn->click();
        const QStringList lines = console.lines();

        QCOMPARE(prompts->calls.size(), 2);
        for (const PromptCall& call : prompts->calls) {
            QCOMPARE(call.kind, QStringLiteral("error"));
            QCOMPARE(call.title, QStringLiteral("Restore Refused"));
            QCOMPARE(call.text, QStringLiteral("This backup cannot be restored:\n\n") + *reason +
                                    QStringLiteral("\n\nThe device has not been touched. Choose "
                                                   "another backup file, or make a new backup of "
                                                   "this device."));
        }
        QCOMPARE(prompts->answers.size(), 2); // no question was asked
        QCOMPARE(starting_with(lines, QStringLiteral("Restore refused: ")),
                 QStringList(2, QStringLiteral("Restore refused: ") + *reason));
        QVERIFY(!window->has_running_workers());
        QCOMPARE(window->running_operation(), Operation::None);
        QCOMPARE(control_states(*window), IDLE_BOTH);
        QCOMPARE(simulator->stats().commands, commands);
        QVERIFY(simulator->flash() == flash);
    }

    void closing_during_a_restore_asks_first_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("No keeps the window") << false;
        QTest::newRow("Yes stops it before the flash changes, says so, then closes") << true;
    }
    void closing_during_a_restore_asks_first() {
        QFETCH(bool, answer);
        auto gate = std::make_shared<SessionGate>(is_transfer_open);
        auto window = ready_window(SessionGate::factory(gate));
        QVERIFY(window);
        const QByteArray flash_before = simulator->flash();
        const QByteArray image = pattern(FLASH_SIZE, 12);
        pick_backup_set(*window, image);
        // Shown but never painted: the closes below need a visible window, and painting would
        // hand the style's pixmap work to Qt's thread pool for nothing.
        window->root->setAttribute(Qt::WA_DontShowOnScreen);
        window->root->setUpdatesEnabled(false);
        window->root->show();
        prompts->answers << true << true;
        window->restore_btn->click();
        QTRY_COMPARE(gate->held(), 1);

        prompts->answers << answer;
        // Never at once: after "Yes" the restore has to stop at a safe point and say what the
        // device holds first.
        QVERIFY(!window->root->close());
        const PromptCall asked = prompts->calls.last();
        QCOMPARE(asked.kind, QStringLiteral("yes_no"));
        QCOMPARE(asked.title, QStringLiteral("Restore in Progress"));
        QCOMPARE(asked.text, RESTORE_CLOSE_QUESTION);
        QCOMPARE(asked.default_answer, QStringLiteral("No"));
        QVERIFY(window->root->isVisible());
        QCOMPARE(window->running_operation(), Operation::Restore);
        if (answer) {
            QCOMPARE(window->progress_text_var.get(),
                     QStringLiteral("Stopping the restore before it changes the device's "
                                    "flash..."));
            // A second close while it stops asks nothing more.
            const qsizetype asked_so_far = prompts->calls.size();
            QVERIFY(!window->root->close());
            QCOMPARE(prompts->calls.size(), asked_so_far);
        }

        gate->release();
        QVERIFY(settle(*window));
        if (!answer) {
            QCOMPARE(prompts->calls.last().title, QStringLiteral("Restore Complete"));
            QVERIFY(simulator->flash() == image);
            // Idle again: the window closes without a question.
            const qsizetype asked_so_far = prompts->calls.size();
            QVERIFY(window->root->close());
            QCOMPARE(prompts->calls.size(), asked_so_far);
            return;
        }
        // Stopped before the erase: the device as it was, and a box that says so; then closed.
        const PromptCall said = prompts->calls.last();
        QCOMPARE(said.kind, QStringLiteral("error"));
        QCOMPARE(said.title, QStringLiteral("Restore Stopped"));
        QVERIFY2(said.text.startsWith(QStringLiteral("Restore failed: The restore was stopped on "
                                                     "request.")),
                 qPrintable(said.text));
        QVERIFY2(said.text.contains(QStringLiteral("The device's flash was not changed")),
                 qPrintable(said.text));
        QVERIFY2(!said.text.contains(QStringLiteral("orvanta-backup-cli")), qPrintable(said.text));
        QVERIFY(simulator->flash() == flash_before);
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Restore stopped"));
        QVERIFY(!window->root->isVisible());
        QCOMPARE(window->running_operation(), Operation::None);
    }

    void an_operation_that_ends_first_withdraws_the_close_question_data() {
        QTest::addColumn<bool>("restore");
        QTest::newRow("restore") << true;
        QTest::newRow("backup") << false;
    }
    void an_operation_that_ends_first_withdraws_the_close_question() {
        QFETCH(bool, restore);
        auto gate = std::make_shared<SessionGate>(is_transfer_open);
        auto window = ready_window(SessionGate::factory(gate));
        QVERIFY(window);
        const QByteArray image = pattern(FLASH_SIZE, 14);
        if (restore)
            pick_backup_set(*window, image);
        window->root->setAttribute(Qt::WA_DontShowOnScreen);
        window->root->setUpdatesEnabled(false);
        window->root->show();
        if (restore) {
            prompts->answers << true << true;
            window->restore_btn->click();
        } else {
            prompts->answers << true;
            window->backup_btn->click();
        }
        QTRY_COMPARE(gate->held(), 1);

        // While the close question is open, the operation goes on to its end.
        const QString in_progress =
            restore ? QStringLiteral("Restore in Progress") : QStringLiteral("Backup in Progress");
        bool ended_while_asked = false;
        prompts->on_call = [&](const PromptCall& call) {
            if (call.kind != QStringLiteral("yes_no") || call.title != in_progress)
                return;
            gate->release();
            ended_while_asked = QTest::qWaitFor(
                [&] { return window->running_operation() == Operation::None; }, 60000);
        };
        prompts->answers << true; // never taken: the question is withdrawn
        QVERIFY(!window->root->close());
        prompts->on_call = nullptr;
        QVERIFY(ended_while_asked);
        QVERIFY(settle(*window));

        // The question went first, then the outcome box; the window stays.
        const qsizetype n = prompts->calls.size();
        QVERIFY(n >= 3);
        QCOMPARE(prompts->calls[n - 3].title, in_progress);
        QCOMPARE(prompts->calls[n - 2].kind, QStringLiteral("withdrawn"));
        QCOMPARE(prompts->calls[n - 2].title, in_progress);
        QCOMPARE(prompts->calls[n - 1].kind, QStringLiteral("info"));
        QCOMPARE(prompts->calls[n - 1].title,
                 restore ? QStringLiteral("Restore Complete") : QStringLiteral("Backup Complete"));
        QCOMPARE(prompts->answers.size(), 1);
        if (restore)
            QVERIFY(simulator->flash() == image);
        QVERIFY(window->root->isVisible());
        QCOMPARE(window->progress_text_var.get(), restore ? QStringLiteral("Restore complete!")
                                                          : QStringLiteral("Backup complete!"));
        // Idle: the next close closes without a question.
        QVERIFY(window->root->close());
        QCOMPARE(prompts->calls.size(), n);
    }

    void yes_during_the_writes_finishes_the_region_then_says_what_the_device_holds() {
        // A scripted device whose writes wait at their start, so that the close comes while the
        // restore writes.
        constexpr int REGION = 64 * 1024;
        auto device = std::make_shared<testing::FakeDevice>();
        device->flash = pattern(FLASH_SIZE, 15);
        device->jedec_id = 0x144020; // 1 MiB
        const QByteArray flash_before = device->flash;
        std::mutex mutex;
        std::condition_variable changed;
        int blocks = 0;
        bool waiting = false;
        bool released = false;
        device->on_call = [&](const QString& name) {
            std::unique_lock lock(mutex);
            // The write of only the changed regions waits before its first region; numbered
            // blocks wait at block 20, inside the second region.
            const bool hold = name == QStringLiteral("write_image") ||
                              (name == QStringLiteral("write_block") && ++blocks == 20);
            if (!hold)
                return;
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        auto window =
            ready_window(testing::scripted_factory(device),
                         {{QStringLiteral("/dev/ttyFAKE"), BRIDGE, QStringLiteral("n/a")}});
        QVERIFY(window);
        const QByteArray image = pattern(FLASH_SIZE, 16);
        const QString file = pick_backup_set(*window, image, QStringLiteral("aa:bb:cc:01:02:03"));
        window->root->setAttribute(Qt::WA_DontShowOnScreen);
        window->root->setUpdatesEnabled(false);
        window->root->show();
        prompts->answers << true << true;
        window->restore_btn->click();
        QTRY_VERIFY([&] {
            std::lock_guard lock(mutex);
            return waiting;
        }());

        prompts->answers << true;
        QVERIFY(!window->root->close()); // it stays until the region is finished
        QCOMPARE(prompts->calls.last().text, RESTORE_CLOSE_QUESTION);
        QVERIFY(window->root->isVisible());
        QCOMPARE(window->progress_text_var.get(),
                 QStringLiteral("Stopping the restore once the 64 KiB region being written is "
                                "finished..."));
        testing::StdoutCapture console;
        {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        }
        QVERIFY(settle(*window));
        const QStringList lines = console.lines();

        // The region being written was finished, and the restore went no further.
        const QByteArray flash = device->flash;
        QVERIFY(flash != image);
        QVERIFY(flash.left(REGION) == image.left(REGION));
        QVERIFY(flash.right(REGION) != image.right(REGION));
        QVERIFY(flash != flash_before);
        // What the device holds and the command that finishes the restore, in the box and on
        // the console; then the window closed.
        const PromptCall said = prompts->calls.last();
        QCOMPARE(said.kind, QStringLiteral("error"));
        QCOMPARE(said.title, QStringLiteral("Restore Stopped"));
        QVERIFY2(said.text.startsWith(QStringLiteral("Restore failed: The restore was stopped on "
                                                     "request.")),
                 qPrintable(said.text));
        QVERIFY2(said.text.contains(QStringLiteral("no working firmware")), qPrintable(said.text));
        const QString repair =
            QStringLiteral("\nTo finish the restore, run:\n  orvanta-backup-cli restore --port "
                           "/dev/ttyFAKE --file ") +
            QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath());
        QVERIFY2(said.text.endsWith(repair), qPrintable(said.text));
        // One console line: the report's lines joined.
        QVERIFY2(lines.contains(QString(said.text).replace(QLatin1Char('\n'), QLatin1Char(' '))),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Restore stopped"));
        QVERIFY(!window->root->isVisible());
        QCOMPARE(window->running_operation(), Operation::None);
    }

    void closing_during_a_backup_data() {
        QTest::addColumn<bool>("answer");
        QTest::newRow("No lets the backup finish") << false;
        QTest::newRow("Yes stops it and says what is left") << true;
    }
    void closing_during_a_backup() {
        QFETCH(bool, answer);
        // A scripted device whose third flash read waits, so that the close comes mid-read.
        auto device = std::make_shared<testing::FakeDevice>();
        device->flash = pattern(FLASH_SIZE, 13);
        device->jedec_id = 0x144020; // 1 MiB
        std::mutex mutex;
        std::condition_variable changed;
        int reads = 0;
        bool waiting = false;
        bool released = false;
        device->on_call = [&](const QString& name) {
            if (name != QStringLiteral("read_region"))
                return;
            std::unique_lock lock(mutex);
            if (++reads != 3)
                return;
            waiting = true;
            changed.notify_all();
            changed.wait(lock, [&] { return released; });
        };
        const auto release = [&] {
            std::lock_guard lock(mutex);
            released = true;
            changed.notify_all();
        };
        auto window =
            ready_window(testing::scripted_factory(device),
                         {{QStringLiteral("/dev/ttyFAKE"), BRIDGE, QStringLiteral("n/a")}});
        QVERIFY(window);
        // Shown but never painted: the closes below need a visible window, and painting would
        // hand the style's pixmap work to Qt's thread pool for nothing.
        window->root->setAttribute(Qt::WA_DontShowOnScreen);
        window->root->setUpdatesEnabled(false);
        window->root->show();
        prompts->answers << true;
        window->backup_btn->click();
        QTRY_VERIFY([&] {
            std::lock_guard lock(mutex);
            return waiting;
        }());

        prompts->answers << answer;
        QVERIFY(!window->root->close()); // never at once: the backup has to end first
        const PromptCall asked = prompts->calls.last();
        QCOMPARE(asked.kind, QStringLiteral("yes_no"));
        QCOMPARE(asked.title, QStringLiteral("Backup in Progress"));
        QCOMPARE(asked.text, BACKUP_CLOSE_QUESTION);
        QCOMPARE(asked.default_answer, QStringLiteral("No"));
        if (answer) {
            QCOMPARE(window->progress_text_var.get(), QStringLiteral("Stopping the backup..."));
            // A second close while it stops asks nothing more.
            QVERIFY(!window->root->close());
            QCOMPARE(prompts->calls.last().title, QStringLiteral("Backup in Progress"));
            QCOMPARE(prompts->calls.size(), 2);
        }
        testing::StdoutCapture console;
        release();
        QVERIFY(settle(*window));
        const QStringList lines = console.lines();

        const QStringList sets =
            QDir(backup_root->path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(sets.size(), 1);
        const QString folder = QDir(backup_root->path()).filePath(sets.first());
        if (!answer) {
            QCOMPARE(prompts->calls.last().title, QStringLiteral("Backup Complete"));
            QVERIFY(window->root->isVisible());
            QVERIFY(read_file(folder + QStringLiteral("/firmware_full.bin")) == device->flash);
            return;
        }
        // Stopped at the report after the held read: no read followed, the port was closed.
        const QStringList calls = device->calls();
        QCOMPARE(starting_with(calls, QStringLiteral("stub.read_region")).size(), 3);
        QVERIFY2(calls.last().endsWith(QStringLiteral("close")), qPrintable(calls.last()));
        const QString image = folder + QStringLiteral("/firmware_full.bin");
        QCOMPARE(QFileInfo(image).size(), 3 * 4096);
        QVERIFY(!QFileInfo::exists(folder + QStringLiteral("/backup_info.txt")));

        const PromptCall said = prompts->calls.last();
        QCOMPARE(said.kind, QStringLiteral("info"));
        QCOMPARE(said.title, QStringLiteral("Backup Stopped"));
        QCOMPARE(said.text,
                 QStringLiteral("The backup was stopped before it finished.\n\n"
                                "Left on disk, incomplete and without a valid backup_info.txt, so "
                                "it cannot be restored:\n") +
                     folder +
                     QStringLiteral("\n  firmware_full.bin (12.0 KB)\n\n"
                                    "Delete it and run the backup again."));
        QCOMPARE(starting_with(lines, QStringLiteral("Backup stopped by the user; ")),
                 QStringList{QStringLiteral("Backup stopped by the user; left on disk "
                                            "(incomplete, cannot be restored): ") +
                             folder + QStringLiteral(" holding firmware_full.bin (12.0 KB)")});
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Backup stopped"));
        QCOMPARE(window->progress_percent_label->text(), QStringLiteral("0%"));
        QVERIFY(!window->root->isVisible()); // closed once the backup had ended
        QCOMPARE(window->running_operation(), Operation::None);
    }

    void restore_refused_while_a_backup_runs() {
        auto gate = std::make_shared<SessionGate>(is_transfer_open);
        auto window = ready_window(SessionGate::factory(gate));
        QVERIFY(window);
        pick_backup_set(*window, pattern(4096, 1));
        prompts->answers << true;
        window->backup_btn->click();
        // The backup leaves "Start Restore" as it was; its handler refuses.
        QVERIFY(window->restore_btn->isEnabled());
        window->restore_btn->click();
        QCOMPARE(prompts->calls.last().kind, QStringLiteral("warning"));
        QCOMPARE(prompts->calls.last().title, QStringLiteral("Backup in Progress"));
        QCOMPARE(prompts->calls.last().text,
                 QStringLiteral("Cannot restore while backup is running."));
        window->start_backup();
        QCOMPARE(prompts->calls.last().text,
                 QStringLiteral("A backup operation is already running."));
        // A file picked now disables "Start Restore", and the end of the backup leaves it so.
        pick_backup_set(*window, pattern(8192, 2));
        QVERIFY(!window->restore_btn->isEnabled());
        gate->release();
        QVERIFY(settle(*window));
        QCOMPARE(prompts->calls.last().title, QStringLiteral("Backup Complete"));
        QCOMPARE(control_states(*window), IDLE_READY);
    }

    void backup_refused_while_a_restore_runs() {
        auto gate = std::make_shared<SessionGate>(is_transfer_open);
        auto window = ready_window(SessionGate::factory(gate));
        QVERIFY(window);
        pick_backup_set(*window, pattern(4096, 4));
        prompts->answers << true << true;
        window->restore_btn->click();
        QTRY_COMPARE(gate->held(), 1);
        window->start_backup();
        QCOMPARE(prompts->calls.last().title, QStringLiteral("Restore in Progress"));
        QCOMPARE(prompts->calls.last().text,
                 QStringLiteral("Cannot back up while a restore is running."));
        window->start_restore();
        QCOMPARE(prompts->calls.last().text,
                 QStringLiteral("A restore operation is already running."));
        QCOMPARE(window->running_operation(), Operation::Restore); // no backup started
        gate->release();
        QVERIFY(settle(*window));
        QCOMPARE(prompts->calls.last().title, QStringLiteral("Restore Complete"));
    }

    void a_failed_restore() {
        auto window = ready_window();
        QVERIFY(window);
        pick_backup_set(*window, pattern(FLASH_SIZE, 6));
        sim::SimFaults faults;
        faults.fail_erase = true;
        simulator->set_faults(faults);
        const auto texts = record(window->progress_text_var);
        prompts->answers << true << true;
        testing::StdoutCapture console;
        window->restore_btn->click();
        QVERIFY(settle(*window));
        const QStringList failures =
            starting_with(console.lines(), QStringLiteral("Restore failed: "));
        QCOMPARE(failures.size(), 1);
        // The stub erases ahead of each write: the erase's failure comes back with the write.
        QVERIFY2(failures[0].contains(QStringLiteral("failed: stub error 0xC4")),
                 qPrintable(failures[0]));
        // The same text passed through the progress line.
        QVERIFY(texts->contains(failures[0]));
        QCOMPARE(prompts->calls.last().kind, QStringLiteral("error"));
        QCOMPARE(prompts->calls.last().title, QStringLiteral("Restore Failed"));
        QCOMPARE(prompts->calls.last().text,
                 QStringLiteral("Restore operation failed.\n\n"
                                "Your device may be in an inconsistent state.\n"
                                "Please try restoring again or contact support."));
        // The core's own failure text passed through, then made way for the short one.
        QVERIFY(std::any_of(texts->begin(), texts->end(),
                            [](const QString& t) { return t.startsWith("Restore failed: "); }));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Restore failed"));
        QCOMPARE(window->progress_var.get(), 0.0);
        QCOMPARE(window->progress_percent_label->text(), QStringLiteral("0%"));
        QCOMPARE(control_states(*window), IDLE_BOTH);
    }
};

QTEST_MAIN(TestWindowTransfer)
#include "tst_window_transfer.moc"
