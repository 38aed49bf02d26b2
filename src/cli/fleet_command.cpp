#include "cli/fleet_command.h"

#include "cli/console.h"
#include "cli/fleet_progress.h"
#include "cli/interruption.h"
#include "cli/json_output.h"
#include "core/backup_catalog.h"
#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core/link_store.h"
#include "core/operation.h"
#include "core/utils.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif
#ifdef Q_OS_WIN
#include <io.h>
#define isatty _isatty
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif

namespace orvanta::cli {

namespace {

// The worker thread's device, for the lines that reach the console without naming one.
thread_local int current_device = -1;

enum class Kind { Backup, Restore };

QString phase_word(Phase phase) {
    switch (phase) {
    case Phase::Idle:
        return QStringLiteral("waiting");
    case Phase::Connecting:
        return QStringLiteral("connecting");
    case Phase::Stub:
        return QStringLiteral("stub");
    case Phase::Reading:
        return QStringLiteral("reading");
    case Phase::Erasing:
        return QStringLiteral("erasing");
    case Phase::Writing:
        return QStringLiteral("writing");
    case Phase::Verifying:
        return QStringLiteral("checking");
    case Phase::Done:
        return QStringLiteral("done");
    case Phase::Failed:
        return QStringLiteral("failed");
    }
    return {};
}

// One device of the run.
struct Device {
    int index = 0;
    QString port;
    OperationControl control;

    // Under Fleet::mutex_.
    Phase phase = Phase::Idle;
    bool started = false; // its backup or restore has been called
    bool finished = false;

    // The worker's own while it runs; the main thread reads them once it has ended.
    std::optional<ChipInfo> info;
    QString file;     // restore: the image it gets
    QString set_path; // the set written or restored
    bool ok = false;
    bool stopped = false; // a signal stopped it
    bool refused = false; // it was never started: no set of its own, or an image it must not get
    bool writes_begun = false;
    QString error;
    QString last_message;
    qint64 elapsed_ms = 0;
};

class Fleet {
public:
    Fleet(Kind kind, const FleetArguments& arguments, const QStringList& ports, bool terminal)
        : kind_(kind), arguments_(arguments) {
        for (qsizetype i = 0; i < ports.size(); ++i) {
            auto device = std::make_unique<Device>();
            device->index = int(i);
            device->port = ports.at(i);
            Device* d = device.get();
            device->control.on_phase = [this, d](Phase phase) {
                _on_phase(*d, phase);
            };
            devices_.push_back(std::move(device));
        }
        display_ = std::make_unique<FleetProgress>(ports, terminal, &signals_taken);
    }

    ~Fleet() {
        cli::set_stop_rule(_operation(), StopRule::Ended);
        cli::set_operation(nullptr);
        set_console_sink({});
        if (previous_handler_installed_) {
            qInstallMessageHandler(previous_handler_);
        }
    }

    Fleet(const Fleet&) = delete;
    Fleet& operator=(const Fleet&) = delete;

    int run() {
        // The backup root first: one that cannot be made fails the run before any device.
        try {
            const BackupManager root(arguments_.output);
            root_ = root.output_directory();
        } catch (const std::exception& error) {
            err((kind_ == Kind::Backup ? QStringLiteral("Backup failed: ")
                                       : QStringLiteral("Restore failed: ")) +
                error_text(error));
            add_json_facts({{QStringLiteral("error"), error_text(error)}});
            return EXIT_FAILED;
        }
        _route_console();
        if (kind_ == Kind::Backup) {
            _run_all([this](Device& d) { _backup(d); });
        } else {
            _run_all([this](Device& d) { _read_device(d); });
            if (!_choose_sets()) {
                return _report();
            }
            if (!_confirm()) {
                err(QStringLiteral("Restore cancelled; no device was touched."));
                for (auto& d : devices_) {
                    if (!d->refused && d->error.isEmpty()) {
                        d->error = QStringLiteral("Restore cancelled; the device was not "
                                                  "touched.");
                    }
                }
                _report();
                return EXIT_FAILED;
            }
            {
                const std::lock_guard lock(mutex_);
                for (auto& d : devices_) {
                    d->started = !d->file.isEmpty();
                    d->finished = !d->started;
                }
                operations_ = true;
                cli::set_operation(&fleet_control_);
                _update_mode();
            }
            _run_all([this](Device& d) { _restore(d); }, true);
        }
        return _report();
    }

private:
    // Lines the core and the client write without naming a device are put under the device
    // whose worker wrote them; Qt's messages (the --verbose trace among them) too.
    void _route_console() {
        FleetProgress* display = display_.get();
        set_console_sink([display](const QString& line) { display->note(current_device, line); });
        static FleetProgress* message_display = nullptr;
        message_display = display;
        previous_handler_ = qInstallMessageHandler(
            [](QtMsgType type, const QMessageLogContext& context, const QString& message) {
                message_display->note(current_device, qFormatLogMessage(type, context, message));
            });
        previous_handler_installed_ = true;
    }

    LinkPolicy _policy(int index) const {
        LinkPolicy policy;
        FleetProgress* display = display_.get();
        policy.report = [display, index](const QString& line) {
            display->note(index, line);
        };
        return policy;
    }

    // One worker per device (per device that was started, with `started_only`), all at once;
    // returns when every one has ended. Meanwhile a stop the signal handler asked is passed on.
    void _run_all(const std::function<void(Device&)>& work, bool started_only = false) {
        std::vector<std::unique_ptr<QThread>> threads;
        for (auto& device : devices_) {
            if (started_only && !device->started) {
                continue;
            }
            Device* d = device.get();
            threads.emplace_back(QThread::create([this, d, &work] {
                current_device = d->index;
                QElapsedTimer clock;
                clock.start();
                work(*d);
                d->elapsed_ms += clock.elapsed();
                const std::lock_guard lock(mutex_);
                d->finished = true;
                _update_mode();
            }));
        }
        for (auto& thread : threads) {
            thread->start();
        }
        for (auto& thread : threads) {
            while (!thread->wait(QDeadlineTimer(20))) {
                const std::lock_guard lock(mutex_);
                _take_stop_request();
            }
        }
        const std::lock_guard lock(mutex_);
        _take_stop_request();
    }

    Operation _operation() const {
        return kind_ == Kind::Backup ? Operation::Backup : Operation::Restore;
    }

    // Where a signal leaves the handler, from every device's phase. Under mutex_.
    void _update_mode() {
        if (!operations_) {
            cli::set_stop_rule(Operation::None, StopRule::EndNow);
            return;
        }
        bool before_changes = false; // a restore that has not changed its flash, or a backup
        bool changing = false;       // a restore that erases or writes
        bool checking = false;
        for (const auto& d : devices_) {
            if (d->finished) {
                continue;
            }
            switch (d->phase) {
            case Phase::Erasing:
            case Phase::Writing:
                changing = true;
                break;
            case Phase::Verifying:
                checking = true;
                break;
            case Phase::Done:
            case Phase::Failed:
                break;
            default:
                before_changes = true;
            }
        }
        // The rule of the device whose stop matters most, by the rule each one follows alone.
        Phase phase = Phase::Done;
        if (before_changes) {
            phase = Phase::Connecting;
        } else if (changing) {
            phase = Phase::Writing;
        } else if (checking) {
            phase = Phase::Verifying;
        }
        cli::set_stop_rule(_operation(), stop_rule(_operation(), phase));
    }

    // Passes a stop the handler asked on to the devices, each as it would stop alone: every
    // backup; every restore that has not begun changing its flash. A restore that erases or
    // writes asks for a confirmation when it runs alone: the first Ctrl-C, taken in the mode of
    // the restores that have not begun, leaves it going and says so; the next one stops it
    // too, as SIGTERM and SIGHUP do at once. Under mutex_.
    void _take_stop_request() {
        if (!fleet_control_.stop_requested()) {
            return;
        }
        fleet_control_.reset();
        ++stop_requests_;
        const bool every_device = kind_ == Kind::Backup || stop_requests_ > 1 ||
                                  cli::stop_signal() != SIGINT ||
                                  cli::stop_rule_at_stop() != StopRule::StopBeforeFlashChanges;
        QStringList going_on;
        for (auto& d : devices_) {
            if (d->finished) {
                continue;
            }
            if (every_device || d->phase < Phase::Erasing) {
                d->control.request_stop();
            } else {
                going_on << d->port;
            }
        }
        if (!going_on.isEmpty()) {
            display_->note(-1, QStringLiteral("The restores of %1 are erasing and writing the "
                                              "flash: they go on. Stopping them now leaves each "
                                              "without working firmware until the same restore "
                                              "runs again. Press Ctrl-C again to stop them "
                                              "anyway.")
                                   .arg(going_on.join(QStringLiteral(", "))));
        }
    }

    // On the device's worker, before the core acts in the new phase.
    void _on_phase(Device& d, Phase phase) {
        {
            const std::lock_guard lock(mutex_);
            d.phase = phase;
            if (phase == Phase::Erasing || phase == Phase::Writing) {
                d.writes_begun = true;
            }
            _update_mode();
            // A stop asked just now reaches this device before it acts in the phase.
            _take_stop_request();
        }
        display_->set_phase(d.index, phase_word(phase));
    }

    ProgressCallback _progress(Device& d) {
        return [this, &d](qint64 done, qint64 total, const QString& message) {
            d.last_message = message;
            display_->report(d.index, done, total, message);
        };
    }

    // Reads the device's facts as one device's backup or restore does first.
    bool _read_device(Device& d, DeviceManager* manager = nullptr) {
        std::optional<DeviceManager> own;
        if (!manager) {
            own.emplace(session_factory(_policy(d.index)));
            manager = &*own;
        }
        display_->set_phase(d.index, QStringLiteral("info"));
        display_->note(d.index, QStringLiteral("Reading device info on %1...").arg(d.port));
        d.info = manager->get_chip_info(d.port);
        if (!d.info) {
            d.error = read_device_failure(*manager, d.port);
            display_->note(d.index, d.error);
            display_->set_phase(d.index, QStringLiteral("failed"));
            return false;
        }
        display_->set_mac(d.index, d.info->mac_address);
        return true;
    }

    void _backup(Device& d) {
        DeviceManager devices(session_factory(_policy(d.index)));
        if (!_read_device(d, &devices)) {
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            d.started = true;
            if (!operations_) {
                operations_ = true;
                cli::set_operation(&fleet_control_);
            }
            _update_mode();
            _take_stop_request();
        }
        if (d.control.stop_requested()) {
            d.stopped = true;
            d.error = QStringLiteral("Backup failed: The backup was stopped on request before it "
                                     "began; nothing was written for this device.");
            display_->note(d.index, d.error);
            display_->set_phase(d.index, QStringLiteral("stopped"));
            return;
        }
        const LinkPolicy policy = _policy(d.index);
        std::optional<BackupManager> backups;
        try {
            backups.emplace(root_, session_factory(policy), policy);
        } catch (const std::exception& error) {
            d.error = QStringLiteral("Backup failed: ") + error_text(error);
            display_->note(d.index, d.error);
            return;
        }
        const BackupResult result =
            backups->backup_flash(d.port, devices.get_device_summary(), _progress(d),
                                  LinkPolicy::CONNECT_BAUD, &d.control);
        d.ok = result.success;
        if (result.success) {
            d.set_path = QFileInfo(result.backup_path).absolutePath();
        } else {
            d.error = result.error_message.value_or(QStringLiteral("Backup failed"));
            d.stopped = d.control.stopped();
            if (d.stopped) {
                display_->set_phase(d.index, QStringLiteral("stopped"));
            }
        }
    }

    // Each device read gets the newest complete set of its own MAC; one without is refused.
    // False when no device is left to restore.
    bool _choose_sets() {
        const QList<DeviceBackups> catalog = list_backups(root_);
        const BackupManager backups(root_);
        bool any = false;
        for (auto& d : devices_) {
            if (!d->info) {
                continue; // its read failed, and says why
            }
            const QString mac = d->info->mac_address;
            const DeviceBackups* own = nullptr;
            for (const DeviceBackups& device : catalog) {
                if (mac_key(device.mac_address) == mac_key(mac)) {
                    own = &device;
                }
            }
            const BackupSetSummary* chosen = nullptr;
            QStringList passed;
            if (own) {
                for (const BackupSetSummary& set : own->sets) {
                    if (set.state == SetState::Complete) {
                        chosen = &set;
                        break;
                    }
                    passed << QStringLiteral("%1 (%2: %3)")
                                  .arg(set.name, set_state_name(set.state), set.problem);
                }
            }
            const QString root = QDir::toNativeSeparators(root_);
            if (!chosen) {
                d->refused = true;
                d->error =
                    QStringLiteral("Restore refused: there is no complete backup set of this "
                                   "device (MAC %1) in %2, so it was not touched. Back it up "
                                   "first: orvanta-backup-cli backup --port %3 --output %4")
                        .arg(mac, root, shell_word(d->port), shell_word(root));
                if (!passed.isEmpty()) {
                    d->error += QStringLiteral(". Its sets there cannot be restored: ") +
                                passed.join(QStringLiteral("; "));
                }
                display_->note(d->index, d->error);
                display_->set_phase(d->index, QStringLiteral("refused"));
                continue;
            }
            if (!passed.isEmpty()) {
                display_->note(d->index,
                               QStringLiteral("Newer sets of this device are not used: ") +
                                   passed.join(QStringLiteral("; ")));
            }
            d->file = QDir(chosen->path).filePath(QStringLiteral("firmware_full.bin"));
            d->set_path = chosen->path;
            // The checks restore_flash makes come first here too, so that nothing is asked in
            // vain.
            const QVariantMap chip_info = DeviceManager::to_chip_info_map(*d->info);
            if (const auto refusal = backups.check_restore_image(d->file, chip_info)) {
                d->refused = true;
                d->file.clear();
                d->error = QStringLiteral("Restore failed: ") + *refusal;
                display_->note(d->index, d->error);
                display_->set_phase(d->index, QStringLiteral("refused"));
                continue;
            }
            display_->note(d->index,
                           QStringLiteral("Restores the backup set %1 (%2)")
                               .arg(QDir::toNativeSeparators(chosen->path), chosen->time));
            any = true;
        }
        return any;
    }

    // Asks on the terminal, listing every device and the set it gets; only "yes" goes on. End
    // of input cancels.
    bool _confirm() {
        if (arguments_.yes) {
            return true;
        }
        QStringList lines;
        int count = 0;
        for (const auto& d : devices_) {
            if (!d->file.isEmpty()) {
                ++count;
            }
        }
        lines << QString::fromUtf8("\u26A0\uFE0F  This will COMPLETELY ERASE the flash of %1 and "
                                   "write each one's own backup back:")
                     .arg(count == 1 ? QStringLiteral("1 device")
                                     : QStringLiteral("%1 devices").arg(count));
        for (const auto& d : devices_) {
            if (!d->file.isEmpty()) {
                lines << QStringLiteral("   %1  MAC %2  gets  %3")
                             .arg(d->port, d->info->mac_address, QDir::toNativeSeparators(d->file));
            }
        }
        for (const auto& d : devices_) {
            if (d->file.isEmpty()) {
                lines << QStringLiteral("   %1  %2")
                             .arg(d->port, d->error.section(QLatin1Char('\n'), 0, 0));
            }
        }
        lines << QStringLiteral("   Do NOT disconnect the devices during the restore.");
        lines << QStringLiteral("Type 'yes' to continue, anything else cancels: ");
        display_->note(-1, lines.join(QLatin1Char('\n')));
        const bool yes = answered_yes();
        // The answer's line sits below the devices' lines now.
        display_->restart_below();
        return yes;
    }

    void _restore(Device& d) {
        const LinkPolicy policy = _policy(d.index);
        std::optional<BackupManager> backups;
        try {
            backups.emplace(root_, session_factory(policy), policy);
        } catch (const std::exception& error) {
            d.error = QStringLiteral("Restore failed: ") + error_text(error);
            display_->note(d.index, d.error);
            return;
        }
        const RestoreResult result =
            backups->restore_flash(d.port, d.file, DeviceManager::to_chip_info_map(*d.info),
                                   _progress(d), LinkPolicy::CONNECT_BAUD, false, &d.control);
        d.ok = result.restored;
        d.writes_begun = d.writes_begun || result.writes_begun;
        if (!result.restored) {
            d.error = result.error_message.value_or(d.last_message);
            d.stopped = d.control.stopped();
            if (d.stopped) {
                display_->set_phase(d.index, QStringLiteral("stopped"));
            }
        }
    }

    QString _result_word(const Device& d) const {
        if (d.ok) {
            return QStringLiteral("ok");
        }
        if (d.stopped) {
            return QStringLiteral("stopped");
        }
        return d.refused ? QStringLiteral("refused") : QStringLiteral("failed");
    }

    // The summary table on standard output (and the JSON object); the exit status.
    int _report() {
        display_->finish();
        const QString dash = QStringLiteral("-");
        QList<QStringList> rows;
        rows << QStringList{QStringLiteral("PORT"),   QStringLiteral("MAC"),
                            QStringLiteral("RESULT"), QStringLiteral("SET"),
                            QStringLiteral("TIME"),   QStringLiteral("REASON")};
        QJsonArray devices;
        int succeeded = 0;
        bool any_stopped = false;
        for (const auto& d : devices_) {
            const double seconds = double(d->elapsed_ms) / 1000.0;
            const QString mac = d->info ? d->info->mac_address : QString();
            const QString set =
                d->set_path.isEmpty() ? QString() : QFileInfo(d->set_path).fileName();
            const QString reason = d->ok ? QString() : d->error.section(QLatin1Char('\n'), 0, 0);
            rows << QStringList{d->port,
                                mac.isEmpty() ? dash : mac,
                                _result_word(*d),
                                set.isEmpty() ? dash : set,
                                QStringLiteral("%1 s").arg(format_fixed(seconds, 1)),
                                reason};
            QJsonObject device{{QStringLiteral("port"), d->port},
                               {QStringLiteral("ok"), d->ok},
                               {QStringLiteral("seconds"), std::round(seconds * 10.0) / 10.0}};
            device.insert(QStringLiteral("mac_address"),
                          mac.isEmpty() ? QJsonValue() : QJsonValue(mac));
            device.insert(QStringLiteral("set"),
                          d->set_path.isEmpty()
                              ? QJsonValue()
                              : QJsonValue(QDir::toNativeSeparators(d->set_path)));
            device.insert(QStringLiteral("error"), d->ok ? QJsonValue() : QJsonValue(d->error));
            devices.append(device);
            succeeded += d->ok ? 1 : 0;
            any_stopped = any_stopped || d->stopped;
        }
        std::vector<qsizetype> widths(6, 0);
        for (const QStringList& row : rows) {
            for (std::size_t c = 0; c < widths.size(); ++c) {
                widths[c] = std::max(widths[c], row.at(qsizetype(c)).size());
            }
        }
        for (const QStringList& row : rows) {
            QString line;
            for (std::size_t c = 0; c < widths.size(); ++c) {
                line += c + 1 < widths.size() ? row.at(qsizetype(c)).leftJustified(widths[c] + 2)
                                              : row.at(qsizetype(c));
            }
            out(line.trimmed());
        }
        const int total = int(devices_.size());
        const int failed = total - succeeded;
        out(QStringLiteral("%1 of %2 %3 %4, %5 failed.")
                .arg(succeeded)
                .arg(total)
                .arg(total == 1 ? QStringLiteral("device") : QStringLiteral("devices"))
                .arg(kind_ == Kind::Backup ? QStringLiteral("backed up")
                                           : QStringLiteral("restored"))
                .arg(failed));
        // A device whose flash a failed restore changed is repaired by its own restore again.
        for (const auto& d : devices_) {
            if (kind_ == Kind::Restore && !d->ok && d->writes_begun) {
                err(QStringLiteral("%1 holds no working firmware until its restore runs again; "
                                   "to repair it once it answers, run:")
                        .arg(d->port));
                err(repair_command(d->port, d->file));
            }
        }
        add_json_facts({{QStringLiteral("devices"), devices},
                        {QStringLiteral("succeeded"), succeeded},
                        {QStringLiteral("failed"), failed}});
        if (any_stopped) {
            const int signal_number = cli::stop_signal();
            return signal_number != 0 ? cli::signal_exit_status(signal_number)
                                      : cli::EXIT_INTERRUPTED;
        }
        return failed == 0 ? EXIT_OK : EXIT_FAILED;
    }

    Kind kind_;
    FleetArguments arguments_;
    QString root_;
    std::vector<std::unique_ptr<Device>> devices_;
    std::unique_ptr<FleetProgress> display_;
    std::mutex mutex_;
    OperationControl fleet_control_; // the one the signal handler asks
    int stop_requests_ = 0;
    bool operations_ = false; // a backup or restore has been called: signals stop, not end
    QtMessageHandler previous_handler_ = nullptr;
    bool previous_handler_installed_ = false;
};

int usage_error(const QString& text) {
    err(QStringLiteral("orvanta-backup-cli: ") + text);
    err(QStringLiteral("Run 'orvanta-backup-cli --help' for usage."));
    return EXIT_USAGE;
}

} // namespace

namespace {

int run_parsed(const FleetArguments& parsed) {
    if (parsed.verbose) {
        QLoggingCategory::setFilterRules(QStringLiteral("orvanta.wire.debug=true"));
        qSetMessagePattern(QStringLiteral("%{time hh:mm:ss.zzz} %{message}"));
    }
    // The trace goes to standard error line by line; lines redrawn in place would break it up.
    const bool terminal = !parsed.verbose && isatty(STDERR_FILENO) == 1;
#ifdef __GLIBC__
    // A fixed threshold: a buffer of an image's size (every restore holds its image, and the
    // sets are read to be checked) goes back to the system when it is freed. With the default,
    // the threshold grows to the first such buffer freed, and the later ones stay in the heaps
    // of the workers that used them.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
    // The core's diagnostic lines are not results.
    set_console_to_standard_error(true);
    install_interrupt_handler();
    start_json_output(parsed.command, parsed.json);
    // Each bridge's proved and failed rates, from the runs before this one.
    LinkStore::install_default();

    QStringList ports = parsed.ports;
    if (parsed.all) {
        try {
            for (const SerialPort& port : DeviceManager().detect_ports()) {
                ports << port.device;
            }
        } catch (const std::exception& error) {
            err(QStringLiteral("Error: the serial ports cannot be listed: ") + error_text(error));
            return finish_json_output(EXIT_FAILED);
        }
        if (ports.isEmpty()) {
            err(QStringLiteral("No devices found: no serial port looks like an ESP32 USB bridge. "
                               "Plug the devices in with data cables, or name each port with "
                               "--port."));
            add_json_facts({{QStringLiteral("devices"), QJsonArray()}});
            return finish_json_output(EXIT_FAILED);
        }
        err(QStringLiteral("--all takes %1 %2 that look%3 like an ESP32: %4")
                .arg(ports.size())
                .arg(ports.size() == 1 ? QStringLiteral("port") : QStringLiteral("ports"))
                .arg(ports.size() == 1 ? QStringLiteral("s") : QString())
                .arg(ports.join(QStringLiteral(", "))));
    }
    Fleet fleet(parsed.command == QLatin1String("backup") ? Kind::Backup : Kind::Restore, parsed,
                ports, terminal);
    try {
        return finish_json_output(fleet.run());
    } catch (const std::exception& error) {
        err(QStringLiteral("Error: ") + error_text(error));
        add_json_facts({{QStringLiteral("error"), QStringLiteral("Error: ") + error_text(error)}});
        return finish_json_output(EXIT_FAILED);
    }
}

} // namespace

int run_fleet(const QStringList& args) {
    FleetArguments parsed;
    if (const auto error = parse_fleet_arguments(args, parsed)) {
        return usage_error(*error);
    }
    return run_parsed(parsed);
}

} // namespace orvanta::cli
