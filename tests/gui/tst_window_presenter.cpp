// The window's rules without a widget: which controls each state enables, how device reads,
// backups and restores move the state, the refusals and questions in front of each operation in
// their order, the close requests, and the progress display of a report.

#include "gui/window_presenter.h"
#include "gui/window_texts.h"

#include <QtTest>

#include <functional>
#include <map>

using namespace orvanta;

Q_DECLARE_METATYPE(orvanta::WindowState)
Q_DECLARE_METATYPE(orvanta::ControlStates)
Q_DECLARE_METATYPE(orvanta::ProgressUpdate)
Q_DECLARE_METATYPE(orvanta::Phase)

namespace {

const QString DEVICE_MAC = QStringLiteral("24:0a:c4:12:34:56");
const QString FILE_PATH = QStringLiteral("/backups/set/firmware_full.bin");

ControlStates controls(bool backup, bool restore, bool refresh_and_port) {
    ControlStates result;
    result.backup = backup;
    result.restore = restore;
    result.refresh = refresh_and_port;
    result.port_combo = refresh_and_port;
    return result; // Browse, "Open Backup Folder" and "Help" are always enabled
}

WindowState state(Operation operation, bool device_read, bool restore_ready, int reads = 0) {
    WindowState result;
    result.operation = operation;
    result.device_read = device_read;
    result.restore_ready = restore_ready;
    result.reads_running = reads;
    return result;
}

// Scripted answers of the disk checks; records which were made.
class FakeFacts : public RestoreFacts {
public:
    bool exists = true;
    bool mac_match = true;
    std::optional<QString> recorded_mac = DEVICE_MAC;
    std::optional<QString> image_refusal;
    std::optional<QString> info_problem_text;
    mutable QStringList asked;

    bool file_exists(const QString&) const override {
        asked << QStringLiteral("exists");
        return exists;
    }
    std::pair<bool, std::optional<QString>> verify_mac(const QString&,
                                                       const QString& device_mac) const override {
        asked << QStringLiteral("mac ") + device_mac;
        return {mac_match, recorded_mac};
    }
    std::optional<QString> check_image(const QString&, const QVariantMap&) const override {
        asked << QStringLiteral("image");
        return image_refusal;
    }
    std::optional<QString> info_problem(const QString&) const override {
        asked << QStringLiteral("info");
        return info_problem_text;
    }
};

QVariantMap device() {
    return QVariantMap{{QStringLiteral("mac_address"), DEVICE_MAC},
                       {QStringLiteral("flash_size"), 4194304}};
}

} // namespace

class TestWindowPresenter : public QObject {
    Q_OBJECT

private slots:
    void controls_of_each_state_data() {
        QTest::addColumn<WindowState>("given");
        QTest::addColumn<ControlStates>("expected");
        QTest::newRow("idle, no device read")
            << state(Operation::None, false, false) << controls(false, false, true);
        QTest::newRow("idle, device read")
            << state(Operation::None, true, false) << controls(true, false, true);
        QTest::newRow("idle, device read and file chosen")
            << state(Operation::None, true, true) << controls(true, true, true);
        QTest::newRow("a read runs: neither Start")
            << state(Operation::None, true, true, 1) << controls(false, false, true);
        QTest::newRow("during a backup: Start Restore keeps its state")
            << state(Operation::Backup, true, true) << controls(false, true, false);
        QTest::newRow("during a backup, restore not ready")
            << state(Operation::Backup, true, false) << controls(false, false, false);
        QTest::newRow("during a restore")
            << state(Operation::Restore, true, true) << controls(false, false, false);
    }
    void controls_of_each_state() {
        QFETCH(WindowState, given);
        QFETCH(ControlStates, expected);
        QCOMPARE(control_states(given), expected);
    }

    void device_reads_move_the_state_data() {
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<ControlStates>("expected");
        QTest::newRow("at start") << QStringList{} << controls(false, false, true);
        QTest::newRow("read running") << QStringList{"started"} << controls(false, false, true);
        QTest::newRow("read succeeded")
            << QStringList{"started", "succeeded", "ended"} << controls(true, false, true);
        QTest::newRow("read succeeded, file chosen")
            << QStringList{"started", "succeeded", "ended", "file"} << controls(true, true, true);
        QTest::newRow("a failed read disables both")
            << QStringList{"started", "succeeded", "ended", "file", "started", "failed", "ended"}
            << controls(false, false, true);
        QTest::newRow("an empty port list disables both")
            << QStringList{"started", "succeeded", "ended", "file", "no ports"}
            << controls(false, false, true);
        QTest::newRow("a port list with entries changes nothing")
            << QStringList{"started", "succeeded", "ended", "ports"} << controls(true, false, true);
        QTest::newRow("two reads: Start waits for both")
            << QStringList{"started", "started", "succeeded", "ended"}
            << controls(false, false, true);
    }
    void device_reads_move_the_state() {
        QFETCH(QStringList, events);
        QFETCH(ControlStates, expected);
        WindowPresenter presenter;
        const std::map<QString, std::function<void()>> actions{
            {"started",
             [&] {
                 presenter.read_started();
             }},
            {"succeeded",
             [&] {
                 presenter.read_succeeded();
             }},
            {"failed",
             [&] {
                 presenter.read_failed();
             }},
            {"ended",
             [&] {
                 presenter.read_ended();
             }},
            {"file",
             [&] {
                 presenter.evaluate_restore(true, true);
             }},
            {"no ports",
             [&] {
                 presenter.ports_listed(false);
             }},
            {"ports",
             [&] {
                 presenter.ports_listed(true);
             }},
        };
        for (const QString& event : events)
            actions.at(event)();
        QCOMPARE(presenter.controls(), expected);
    }

    void start_restore_follows_device_file_and_operations_data() {
        QTest::addColumn<bool>("device");
        QTest::addColumn<bool>("file");
        QTest::addColumn<bool>("backing_up");
        QTest::addColumn<bool>("restoring");
        QTest::addColumn<bool>("ready");
        QTest::newRow("all four hold") << true << true << false << false << true;
        QTest::newRow("no device read") << false << true << false << false << false;
        QTest::newRow("no file") << true << false << false << false << false;
        QTest::newRow("a backup runs") << true << true << true << false << false;
        QTest::newRow("a restore runs") << true << true << false << true << false;
    }
    void start_restore_follows_device_file_and_operations() {
        QFETCH(bool, device);
        QFETCH(bool, file);
        QFETCH(bool, backing_up);
        QFETCH(bool, restoring);
        QFETCH(bool, ready);
        WindowPresenter presenter;
        if (backing_up)
            presenter.backup_started();
        if (restoring)
            presenter.restore_started();
        presenter.evaluate_restore(device, file);
        QCOMPARE(presenter.state().restore_ready, ready);
    }

    void operations_move_the_state() {
        WindowPresenter presenter;
        presenter.read_started();
        presenter.read_succeeded();
        presenter.read_ended();
        presenter.backup_started();
        QCOMPARE(presenter.state().operation, Operation::Backup);
        QCOMPARE(presenter.controls(), controls(false, false, false));
        // A file picked during the backup leaves "Start Restore" disabled after it.
        presenter.evaluate_restore(true, true);
        presenter.backup_ended();
        QCOMPARE(presenter.controls(), controls(true, false, true));
        presenter.evaluate_restore(true, true);
        presenter.restore_started();
        QCOMPARE(presenter.controls(), controls(false, false, false));
        presenter.restore_ended();
        QCOMPARE(presenter.controls(), controls(true, true, true));
    }

    void refusals_and_questions_before_a_backup_data() {
        QTest::addColumn<bool>("backing_up");
        QTest::addColumn<bool>("restoring");
        QTest::addColumn<int>("reads");
        QTest::addColumn<bool>("port");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::newRow("a backup runs") << true << true << 1 << false << "Backup in Progress"
                                       << "A backup operation is already running.";
        QTest::newRow("a restore runs") << false << true << 1 << false << "Restore in Progress"
                                        << "Cannot back up while a restore is running.";
        QTest::newRow("a read runs") << false << false << 1 << false << "Reading Device"
                                     << "Please wait until the device has been read.";
        QTest::newRow("no port") << false << false << 0 << false << "No Device"
                                 << "Please select a device first.";
    }
    void refusals_and_questions_before_a_backup() {
        QFETCH(bool, backing_up);
        QFETCH(bool, restoring);
        QFETCH(int, reads);
        QFETCH(bool, port);
        QFETCH(QString, title);
        QFETCH(QString, text);
        WindowPresenter presenter;
        // One operation runs at a time: the backup's refusal comes first when both are named.
        if (backing_up)
            presenter.backup_started();
        else if (restoring)
            presenter.restore_started();
        for (int i = 0; i < reads; ++i)
            presenter.read_started();
        const StartPlan plan = presenter.plan_backup(port);
        QVERIFY(plan.refusal);
        QCOMPARE(plan.refusal->title, title);
        QCOMPARE(plan.refusal->text, text);
        QCOMPARE(plan.refusal->kind, port || reads || backing_up || restoring
                                         ? Prompt::Kind::Warning
                                         : Prompt::Kind::Error);
        QVERIFY(plan.questions.isEmpty());
    }

    void a_backup_asks_once() {
        const StartPlan plan = WindowPresenter().plan_backup(true);
        QVERIFY(!plan.refusal);
        QCOMPARE(plan.questions.size(), 1);
        QCOMPARE(plan.questions[0],
                 (Prompt{Prompt::Kind::Question, QStringLiteral("Confirm Backup"),
                         QStringLiteral("Start full 4MB flash backup?\n\nThis will take 2-5 "
                                        "minutes.\nDo not disconnect the device during backup."),
                         DefaultAnswer::Yes}));
    }

    void refusals_before_a_restore_in_their_order_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("checked");
        const QString mismatch = QStringLiteral(
            "⚠️ Cannot restore this backup!\n\nDevice MAC:  24:0a:c4:12:34:56\nBackup MAC:  "
            "%1\n\nThis backup is from a DIFFERENT device.\nRestoring it may BRICK your "
            "device!\n\nPlease select the correct backup file.");
        const QStringList none;
        QTest::newRow("a restore runs") << "restoring"
                                        << "Restore in Progress"
                                        << "A restore operation is already running." << none;
        QTest::newRow("a backup runs") << "backing up"
                                       << "Backup in Progress"
                                       << "Cannot restore while backup is running." << none;
        QTest::newRow("a read runs") << "reading"
                                     << "Reading Device"
                                     << "Please wait until the device has been read." << none;
        QTest::newRow("no port") << "no port"
                                 << "No Device"
                                 << "Please select a device first." << none;
        QTest::newRow("no device read") << "no device"
                                        << "No Device"
                                        << "Please select a device first." << none;
        QTest::newRow("no file") << "no file"
                                 << "No File"
                                 << "Please select a backup file first." << none;
        QTest::newRow("empty file text") << "empty file"
                                         << "No File"
                                         << "Please select a backup file first." << none;
        QTest::newRow("file gone")
            << "gone"
            << "File Not Found"
            << "The selected backup file does not exist." << QStringList{"exists"};
        QTest::newRow("another device's backup")
            << "other mac"
            << "MAC Address Mismatch" << mismatch.arg("aa:bb:cc:dd:ee:ff")
            << QStringList{"exists", "mac 24:0a:c4:12:34:56"};
        QTest::newRow("no readable backup_info.txt")
            << "no info"
            << "MAC Address Mismatch"
            << mismatch.arg("Unknown") + "\n\nThere is no backup_info.txt next to the image."
            << QStringList{"exists", "mac 24:0a:c4:12:34:56", "info"};
        QTest::newRow("a damaged image")
            << "damaged"
            << "Restore Refused"
            << "This backup cannot be restored:\n\nThe image is damaged.\n\nThe device has not "
               "been touched. Choose another backup file, or make a new backup of this device."
            << QStringList{"exists", "mac 24:0a:c4:12:34:56", "image"};
    }
    void refusals_before_a_restore_in_their_order() {
        QFETCH(QString, setup);
        QFETCH(QString, title);
        QFETCH(QString, text);
        QFETCH(QStringList, checked);
        WindowPresenter presenter;
        if (setup == "reading")
            presenter.read_started();
        else if (setup == "restoring")
            presenter.restore_started();
        else if (setup == "backing up")
            presenter.backup_started();
        FakeFacts facts;
        facts.exists = setup != "gone";
        if (setup == "other mac") {
            facts.mac_match = false;
            facts.recorded_mac = QStringLiteral("aa:bb:cc:dd:ee:ff");
        } else if (setup == "no info") {
            facts.mac_match = false;
            facts.recorded_mac.reset();
            facts.info_problem_text =
                QStringLiteral("There is no backup_info.txt next to the image.");
        } else if (setup == "damaged") {
            facts.image_refusal = QStringLiteral("The image is damaged.");
        }
        const QString file = setup == "no file"      ? WindowTexts::no_file_selected()
                             : setup == "empty file" ? QString()
                                                     : FILE_PATH;
        const StartPlan plan = presenter.plan_restore(
            setup != "no port",
            setup == "no device" ? std::nullopt : std::optional<QVariantMap>(device()), file,
            facts);
        QVERIFY(plan.refusal);
        QCOMPARE(plan.refusal->title, title);
        QCOMPARE(plan.refusal->text, text);
        QVERIFY(plan.questions.isEmpty());
        QCOMPARE(facts.asked, checked);
        // Only the image refusal is a failure worth a console line: the others are in the box.
        QCOMPARE(plan.console_line, setup == "damaged"
                                        ? QStringLiteral("Restore refused: The image is damaged.")
                                        : QString());
    }

    void a_restore_asks_twice_and_the_last_defaults_to_no() {
        FakeFacts facts;
        const StartPlan plan = WindowPresenter().plan_restore(true, device(), FILE_PATH, facts);
        QVERIFY(!plan.refusal);
        QCOMPARE(plan.questions.size(), 2);
        QCOMPARE(plan.questions[0].title, QStringLiteral("⚠️ CONFIRM RESTORE"));
        QCOMPARE(plan.questions[0].default_answer, DefaultAnswer::Yes);
        QVERIFY(plan.questions[0].text.contains(
            QStringLiteral("Device MAC: 24:0a:c4:12:34:56\nBackup MAC: 24:0a:c4:12:34:56\n✓ MAC "
                           "addresses match\n\nRestore file:\nfirmware_full.bin\n\n")));
        QCOMPARE(plan.questions[1],
                 (Prompt{Prompt::Kind::Question, QStringLiteral("⚠️ LAST CHANCE"),
                         QStringLiteral("Last chance to cancel!\n\nClick YES to ERASE device and "
                                        "restore backup.\nClick NO to cancel safely."),
                         DefaultAnswer::No}));
        QCOMPARE(facts.asked, (QStringList{"exists", "mac 24:0a:c4:12:34:56", "image"}));
    }

    void closing_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("closes");
        QTest::addColumn<bool>("stopping");
        QTest::newRow("idle closes at once") << "none" << false << false << true << false;
        QTest::newRow("restore, No") << "restore" << false << true << false << false;
        QTest::newRow("restore, Yes stops first") << "restore" << true << true << false << true;
        QTest::newRow("backup, No") << "backup" << false << true << false << false;
        QTest::newRow("backup, Yes stops first") << "backup" << true << true << false << true;
    }
    void closing() {
        QFETCH(QString, operation);
        QFETCH(bool, answer);
        QFETCH(bool, asked);
        QFETCH(bool, closes);
        QFETCH(bool, stopping);
        WindowPresenter presenter;
        if (operation == "backup")
            presenter.backup_started();
        else if (operation == "restore")
            presenter.restore_started();
        const CloseStep step = presenter.close_requested();
        QCOMPARE(step.question.has_value(), asked);
        bool closed = step.close_now;
        if (step.question) {
            QCOMPARE(step.question->kind, Prompt::Kind::Question);
            QCOMPARE(step.question->default_answer, DefaultAnswer::No);
            QCOMPARE(step.question->text, operation == "restore"
                                              ? WindowTexts::restore_close_question()
                                              : WindowTexts::backup_close_question());
            closed = presenter.close_answered(answer);
        }
        QCOMPARE(closed, closes);
        QCOMPARE(presenter.state().stopping, stopping);
    }

    void a_stopping_backup_closes_once_it_has_ended() {
        WindowPresenter presenter;
        presenter.backup_started();
        QVERIFY(!presenter.close_answered(true));
        // Asked again while it stops: no second question, still open.
        const CloseStep again = presenter.close_requested();
        QVERIFY(!again.close_now);
        QVERIFY(!again.question);
        presenter.backup_ended();
        QVERIFY(presenter.take_close_after_backup());
        QVERIFY(!presenter.take_close_after_backup());
        QVERIFY(presenter.close_requested().close_now);
        // The next backup starts without the old request.
        presenter.backup_started();
        QVERIFY(presenter.close_requested().question);
    }

    void a_termination_signal_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("step");
        QTest::newRow("idle quits at once") << "none" << int(SignalStep::Quit);
        QTest::newRow("a backup is stopped first") << "backup" << int(SignalStep::StopOperation);
        QTest::newRow("a restore is stopped first") << "restore" << int(SignalStep::StopOperation);
    }
    void a_termination_signal() {
        QFETCH(QString, operation);
        QFETCH(int, step);
        WindowPresenter presenter;
        if (operation == "backup")
            presenter.backup_started();
        else if (operation == "restore")
            presenter.restore_started();
        QCOMPARE(int(presenter.signal_received()), step);
        QVERIFY(presenter.state().ending);
        // A second signal adds nothing; a close while the operation ends asks nothing.
        QCOMPARE(presenter.signal_received(), SignalStep::AlreadyEnding);
        const CloseStep close = presenter.close_requested();
        QVERIFY(!close.question);
        QCOMPARE(close.close_now, operation == "none");
    }

    void the_signal_notice_follows_the_phase_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QString>("notice");
        const QString before = "SIGTERM received: the restore stops before it changes the "
                               "device's flash, then the window closes.";
        const QString during = "SIGTERM received: the restore finishes the 64 KiB region it is "
                               "writing and stops, then the window closes.";
        QTest::newRow("idle") << "none" << Phase::Idle
                              << "SIGTERM received: no backup or restore is running; the window "
                                 "closes.";
        QTest::newRow("backup") << "backup" << Phase::Reading
                                << "SIGTERM received: the backup stops before its next chunk, "
                                   "then the window closes.";
        QTest::newRow("restore, MAC check") << "restore" << Phase::Idle << before;
        QTest::newRow("restore, connecting") << "restore" << Phase::Connecting << before;
        QTest::newRow("restore, stub") << "restore" << Phase::Stub << before;
        QTest::newRow("restore, erasing") << "restore" << Phase::Erasing << during;
        QTest::newRow("restore, writing") << "restore" << Phase::Writing << during;
        QTest::newRow("restore, verifying")
            << "restore" << Phase::Verifying
            << "SIGTERM received: the restore has written the flash and ends once it has checked "
               "it, then the window closes.";
    }
    void the_signal_notice_follows_the_phase() {
        QFETCH(QString, operation);
        QFETCH(Phase, phase);
        QFETCH(QString, notice);
        const Operation running = operation == "backup"    ? Operation::Backup
                                  : operation == "restore" ? Operation::Restore
                                                           : Operation::None;
        QCOMPARE(WindowPresenter::signal_notice(QStringLiteral("SIGTERM"), running, phase), notice);
    }

    void a_restore_ended_by_a_signal_data() {
        QTest::addColumn<bool>("restored");
        QTest::addColumn<Phase>("phase");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("report");
        const QString failure = QStringLiteral("Restore failed: stopped.");
        QTest::newRow("finished all the same")
            << true << Phase::Verifying << "/b/set/firmware_full.bin"
            << "Restore complete: firmware_full.bin written to /dev/ttyUSB0; the device restarts "
               "into it.";
        QTest::newRow("stopped before its writes")
            << false << Phase::Connecting << "/b/set/firmware_full.bin" << failure;
        QTest::newRow("stopped in its writes")
            << false << Phase::Writing << "/b/set/firmware_full.bin"
            << failure + "\nTo finish the restore, run:\n"
                         "  orvanta-backup-cli restore --port /dev/ttyUSB0 --file "
                         "/b/set/firmware_full.bin";
        QTest::newRow("a path to quote for the shell")
            << false << Phase::Erasing << "/b/Bob's set/firmware_full.bin"
            << failure + "\nTo finish the restore, run:\n"
                         "  orvanta-backup-cli restore --port /dev/ttyUSB0 --file "
                         "'/b/Bob'\\''s set/firmware_full.bin'";
    }
    void a_restore_ended_by_a_signal() {
        QFETCH(bool, restored);
        QFETCH(Phase, phase);
        QFETCH(QString, file);
        QFETCH(QString, report);
        QCOMPARE(WindowPresenter::restore_end_report(restored,
                                                     QStringLiteral("Restore failed: stopped."),
                                                     phase, QStringLiteral("/dev/ttyUSB0"), file),
                 report);
    }

    void progress_display_data() {
        QTest::addColumn<qint64>("done");
        QTest::addColumn<qint64>("total");
        QTest::addColumn<ProgressUpdate>("expected");
        const QString m = QStringLiteral("message");
        QTest::newRow("no total: 0% and the bar stays")
            << qint64(0) << qint64(0) << ProgressUpdate{std::nullopt, "0%", m};
        QTest::newRow("a phase before the transfer")
            << qint64(0) << qint64(4194304) << ProgressUpdate{0.0, "0.0%", m};
        QTest::newRow("37.5") << qint64(3) << qint64(8) << ProgressUpdate{37.5, "37.5%", m};
        QTest::newRow("first chunk of 4 MB")
            << qint64(4096) << qint64(4194304) << ProgressUpdate{4096.0 / 4194304 * 100, "0.1%", m};
        QTest::newRow("tie 31.25 goes to the even digit")
            << qint64(1310720) << qint64(4194304) << ProgressUpdate{31.25, "31.2%", m};
        QTest::newRow("tie 6.25") << qint64(262144) << qint64(4194304)
                                  << ProgressUpdate{6.25, "6.2%", m};
        QTest::newRow("tie 18.75 goes up to the even digit")
            << qint64(3) << qint64(16) << ProgressUpdate{18.75, "18.8%", m};
        QTest::newRow("closing phases")
            << qint64(4194304) << qint64(4194304) << ProgressUpdate{100.0, "100.0%", m};
    }
    void progress_display() {
        QFETCH(qint64, done);
        QFETCH(qint64, total);
        QFETCH(ProgressUpdate, expected);
        QCOMPARE(WindowPresenter::progress(done, total, QStringLiteral("message")), expected);
    }
};

QTEST_GUILESS_MAIN(TestWindowPresenter)
#include "tst_window_presenter.moc"
