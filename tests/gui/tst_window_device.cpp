// Device selection in the window on the simulated ESP32 over the real serial path: the start-up
// refresh, the drop-down, the reader's status texts, and the guards that keep a backup or a
// restore from starting while a read runs.

#include "core/support_log.h"
#include "window_fixture.h"

#include <QTemporaryFile>

#include <unistd.h>

using namespace orvanta;
using namespace orvanta::test;

class TestWindowDevice : public QObject {
    Q_OBJECT

private:
    QTemporaryDir backup_root;
    std::shared_ptr<ScriptedPrompts> prompts;
    std::shared_ptr<QList<SerialPort>> ports;
    std::shared_ptr<QString> enumerator_error; // when set, the enumerator throws it
    std::unique_ptr<sim::Esp32Simulator> simulator;

    std::unique_ptr<MainWindow> make_window(SessionFactory factory = open_session) {
        MainWindowOptions options;
        options.prompts = prompts;
        options.port_enumerator = [list = ports, error = enumerator_error] {
            if (!error->isEmpty())
                throw std::runtime_error(error->toStdString());
            return *list;
        };
        options.session_factory = std::move(factory);
        options.backup_root = backup_root.path();
        options.open_folder = [](const QString&) {
        };
        auto window = std::make_unique<MainWindow>(options);
        window->backup_manager->set_pause_function([](std::chrono::milliseconds) {});
        return window;
    }

    // A file that passes for a chosen image.
    QString some_image() {
        const QString path = backup_root.filePath(QStringLiteral("picked.bin"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write("image");
        return path;
    }

private slots:
    void init() {
        prompts = std::make_shared<ScriptedPrompts>();
        enumerator_error = std::make_shared<QString>();
        simulator = start_simulator();
        ports = std::make_shared<QList<SerialPort>>(QList<SerialPort>{
            {QStringLiteral("/dev/ttyS0"), QStringLiteral("Bluetooth serial link"),
             QStringLiteral("n/a")},
            {simulator->port_path(), BRIDGE, QStringLiteral("USB VID:PID=10C4:EA60 SER=0001")}});
    }
    void cleanup() { simulator.reset(); }

    void start_up_with_one_port_ends_ready() {
        auto window = make_window();
        const auto texts = record(window->progress_text_var);
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        QCOMPARE(*texts, (QList<QString>{"Ready", "Scanning for devices...", "Found 1 device(s)",
                                         "Reading device info...", "Ready to backup"}));
        const QString entry = simulator->port_path() + " - " + BRIDGE;
        QCOMPARE(window->port_combo->count(), 1);
        QCOMPARE(window->port_combo->currentText(), entry);
        QCOMPARE(window->port_var.get(), entry);
        QCOMPARE(window->status_var.get(), SIM_CHIP + " | MAC: " + SIM_MAC + " | Flash: 1MB");
        QCOMPARE(window->selected_port.load(), std::optional<QString>(simulator->port_path()));
        const QVariantMap facts = window->chip_info.load().value_or(QVariantMap());
        QCOMPARE(facts.keys(),
                 (QStringList{"chip_type", "crystal_freq", "flash_size", "mac_address"}));
        QCOMPARE(facts.value("mac_address").toString(), SIM_MAC);
        QCOMPARE(facts.value("flash_size").toLongLong(), qint64(FLASH_SIZE));
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=1 restore=0 refresh=1 combo=1 browse=11 open=1 help=1"));
        QVERIFY(!simulator->stats().host_connected);
        QVERIFY(prompts->calls.isEmpty());
    }

    // A board that boots its firmware instead of the download mode: the failed read keeps its
    // status and progress texts, and the diagnosis stands under the status; a read that
    // succeeds takes it away.
    void a_failed_read_shows_its_diagnosis_under_the_status() {
        sim::SimConfig config;
        config.flash_size = FLASH_SIZE;
        config.boot = sim::SimBoot::Firmware;
        auto firmware = std::make_unique<sim::Esp32Simulator>(config);
        firmware->start();
        *ports = {{firmware->port_path(), BRIDGE, QStringLiteral("USB VID:PID=10C4:EA60")}};
        auto window = make_window();
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Device communication error"), 60000);
        QVERIFY(settle(*window));
        QCOMPARE(window->status_var.get(), QStringLiteral("Failed to read device info"));
        const QString diagnosis = window->diagnosis_var.get();
        QVERIFY2(diagnosis.startsWith(QStringLiteral("The chip on %1 started its firmware "
                                                     "instead of the download mode")
                                          .arg(firmware->port_path())),
                 qPrintable(diagnosis));
        QVERIFY2(diagnosis.contains("hold the BOOT button while connecting"),
                 qPrintable(diagnosis));
        auto* label = window->root->findChild<QLabel*>(QStringLiteral("diagnosis_label"));
        QVERIFY(label);
        QCOMPARE(label->text(), diagnosis);
        QVERIFY(!label->isHidden());

        *ports = {{simulator->port_path(), BRIDGE, QStringLiteral("USB VID:PID=10C4:EA60")}};
        window->refresh_ports();
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        QCOMPARE(window->diagnosis_var.get(), QString());
        QVERIFY(label->isHidden());
    }

    void the_device_read_leaves_its_trace_in_the_support_log() {
        QFile::remove(SupportLog::default_path());
        auto window = make_window();
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        QFile log(SupportLog::default_path());
        QVERIFY2(log.open(QIODevice::ReadOnly), qPrintable(log.fileName()));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY2(text.contains(" > SYNC len=36 "), qPrintable(text));
        QVERIFY2(text.contains(" < READ_REG len=4 value="), qPrintable(text));
    }

    void no_matching_port_data() {
        QTest::addColumn<bool>("bluetooth_only");
        QTest::newRow("no port at all") << false;
        QTest::newRow("only a port without an identifier") << true;
    }
    void no_matching_port() {
        QFETCH(bool, bluetooth_only);
        if (bluetooth_only)
            ports->removeLast();
        else
            ports->clear();
        auto window = make_window();
        QTRY_COMPARE(window->progress_text_var.get(), QStringLiteral("No devices detected"));
        QCOMPARE(window->port_combo->count(), 1);
        QCOMPARE(window->port_combo->currentText(), QStringLiteral("No devices found"));
        QCOMPARE(window->port_var.get(), QStringLiteral("No devices found"));
        QCOMPARE(window->status_var.get(), QStringLiteral("No device connected"));
        QVERIFY(!window->has_running_workers());
        QVERIFY(!window->selected_port.load());
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=0 restore=0 refresh=1 combo=1 browse=11 open=1 help=1"));
        QCOMPARE(simulator->stats().syncs, 0);
    }

    void choosing_no_devices_found_starts_nothing() {
        ports->clear();
        auto window = make_window();
        QTRY_COMPARE(window->progress_text_var.get(), QStringLiteral("No devices detected"));
        emit window->port_combo->activated(0);
        QVERIFY(!window->has_running_workers());
        QVERIFY(!window->selected_port.load());
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("No devices detected"));
    }

    void a_user_pick_starts_one_read_of_that_port() {
        auto window = make_window();
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        // The simulator sees the start-up read's close on its own thread.
        QTRY_VERIFY_WITH_TIMEOUT(!simulator->stats().host_connected, 10000);
        const int resets = simulator->stats().resets;
        emit window->port_combo->activated(0);
        QVERIFY(window->has_running_workers());
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=0 restore=0 refresh=1 combo=1 browse=11 open=1 help=1"));
        QVERIFY(settle(*window));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Ready to backup"));
        QTRY_COMPARE_WITH_TIMEOUT(simulator->stats().resets, resets + 1, 10000);
        QVERIFY(window->backup_btn->isEnabled());
    }

    void a_separator_in_the_entry_names_the_right_port_data() {
        QTest::addColumn<bool>("in_name");
        QTest::addColumn<QString>("description");
        QTest::newRow("in the description") << false << "CP2102 - USB to UART - rev 2";
        QTest::newRow("in the device name") << true << QString(BRIDGE);
    }
    void a_separator_in_the_entry_names_the_right_port() {
        // The entry shows "{device} - {description}"; the port opened is the listed device
        // whatever either part holds.
        QFETCH(bool, in_name);
        QFETCH(QString, description);
        QTemporaryDir links;
        const QString link = links.filePath(QStringLiteral("esp - bench"));
        if (in_name) {
            simulator = start_simulator(11, link);
            ports->last().device = link;
        }
        const QString device = ports->last().device;
        ports->last().description = description;
        auto window = make_window();
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        QCOMPARE(window->port_var.get(), device + " - " + description);
        QCOMPARE(window->port_combo->currentText(), device + " - " + description);
        QCOMPARE(window->selected_port.load(), std::optional<QString>(device));
        QCOMPARE(window->status_var.get(), SIM_CHIP + " | MAC: " + SIM_MAC + " | Flash: 1MB");
        QVERIFY(window->chip_info.load());
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=1 restore=0 refresh=1 combo=1 browse=11 open=1 help=1"));
        // A pick from the drop-down opens the same port (the simulator sees each close on its
        // own thread).
        QTRY_VERIFY_WITH_TIMEOUT(!simulator->stats().host_connected, 10000);
        const int resets = simulator->stats().resets;
        emit window->port_combo->activated(0);
        QVERIFY(settle(*window));
        QCOMPARE(window->selected_port.load(), std::optional<QString>(device));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Ready to backup"));
        QTRY_COMPARE_WITH_TIMEOUT(simulator->stats().resets, resets + 1, 10000);
    }

    void an_enumerator_error_changes_nothing_but_the_text() {
        auto window = make_window();
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        const QString states = control_states(*window);
        const QString status = window->status_var.get();
        const QString entry = window->port_var.get();
        const auto facts = window->chip_info.load();
        *enumerator_error = QStringLiteral("enumerator unavailable");
        QTemporaryFile err;
        QVERIFY(err.open());
        std::fflush(stderr);
        const int saved = ::dup(2);
        ::dup2(err.handle(), 2);
        window->refresh_btn->click();
        std::fflush(stderr);
        ::dup2(saved, 2);
        ::close(saved);
        err.seek(0);
        QVERIFY(
            QString::fromUtf8(err.readAll()).contains(QStringLiteral("enumerator unavailable")));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Scanning for devices..."));
        QVERIFY(!window->has_running_workers());
        QCOMPARE(control_states(*window), states);
        QCOMPARE(window->status_var.get(), status);
        QCOMPARE(window->port_var.get(), entry);
        QCOMPARE(window->port_combo->count(), 1);
        QCOMPARE(window->chip_info.load(), facts);
        QCOMPARE(window->selected_port.load(), std::optional<QString>(simulator->port_path()));
        // The window goes on: the next refresh works.
        enumerator_error->clear();
        window->refresh_btn->click();
        QVERIFY(settle(*window));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Ready to backup"));
    }

    void a_refresh_without_ports_keeps_the_device() {
        auto window = make_window();
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        ports->clear();
        window->refresh_btn->click();
        QCOMPARE(window->port_var.get(), QStringLiteral("No devices found"));
        QCOMPARE(window->status_var.get(), QStringLiteral("No device connected"));
        QCOMPARE(window->selected_port.load(), std::optional<QString>(simulator->port_path()));
        QVERIFY(window->chip_info.load());
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=0 restore=0 refresh=1 combo=1 browse=11 open=1 help=1"));
        prompts->choices << some_image();
        window->browse_restore_btn->click();
        QVERIFY(window->restore_btn->isEnabled());
    }

    void start_buttons_wait_for_the_read() {
        auto gate = std::make_shared<SessionGate>(is_device_read);
        auto window = make_window(SessionGate::factory(gate));
        QTRY_COMPARE(gate->held(), 1);
        // A file picked before any device has been read leaves "Start Restore" disabled.
        prompts->choices << some_image();
        window->browse_restore_btn->click();
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=0 restore=0 refresh=1 combo=1 browse=11 open=1 help=1"));
        window->start_backup();
        window->start_restore();
        QCOMPARE(prompts->titles(),
                 (QStringList{"Select Backup File", "Reading Device", "Reading Device"}));
        QCOMPARE(window->running_operation(), Operation::None);
        gate->release();
        QVERIFY(settle(*window));
        QCOMPARE(window->progress_text_var.get(), QStringLiteral("Ready to backup"));
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=1 restore=1 refresh=1 combo=1 browse=11 open=1 help=1"));
    }

    void a_read_ending_during_a_backup_enables_nothing() {
        auto gate = std::make_shared<SessionGate>(is_transfer_open);
        auto window = make_window(SessionGate::factory(gate));
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        prompts->choices << some_image();
        window->browse_restore_btn->click();
        prompts->answers << true;
        window->backup_btn->click();
        QTRY_COMPARE(gate->held(), 1);
        // The handler can still be reached from code: a read that ends now must not offer a start.
        window->refresh_ports();
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=0 restore=0 refresh=0 combo=0 browse=11 open=1 help=1"));
        gate->release();
        QVERIFY(settle(*window));
        QCOMPARE(prompts->calls.last().title, QStringLiteral("Backup Complete"));
        // "Start Restore" was re-evaluated during the backup and stays off until the next pick.
        QCOMPARE(control_states(*window),
                 QStringLiteral("backup=1 restore=0 refresh=1 combo=1 browse=11 open=1 help=1"));
    }

    void closing_the_window_while_workers_run_is_clean() {
        auto gate = std::make_shared<SessionGate>(is_transfer_open);
        auto window = make_window(SessionGate::factory(gate));
        QTRY_COMPARE_WITH_TIMEOUT(window->progress_text_var.get(),
                                  QStringLiteral("Ready to backup"), 60000);
        QVERIFY(settle(*window));
        prompts->answers << true;
        window->backup_btn->click();
        window->on_port_selected(); // a reader as well
        QTRY_COMPARE(gate->held(), 1);
        std::weak_ptr<BackupManager> backups = window->backup_manager;
        std::weak_ptr<DeviceManager> devices = window->device_manager;
        window.reset();
        gate->release();
        // The workers finish on their own; their posts go nowhere.
        QTRY_VERIFY_WITH_TIMEOUT(backups.expired() && devices.expired(), 120000);
        QCoreApplication::processEvents();
        QCOMPARE(prompts->titles(), (QStringList{"Confirm Backup"}));
        QVERIFY(!simulator->stats().host_connected);
    }
};

QTEST_MAIN(TestWindowDevice)
#include "tst_window_device.moc"
