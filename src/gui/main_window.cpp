#include "gui/main_window.h"

#include "bootloader/api/trace.h"
#include "core/support_log.h"
#include "core/utils.h"
#include "gui/backup_group.h"
#include "gui/device_group.h"
#include "gui/guarded_application.h"
#include "gui/restore_group.h"
#include "gui/startup.h"
#include "gui/window_texts.h"
#include "gui/window_widgets.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QStyleFactory>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdio>
#include <tuple>
#include <utility>

namespace orvanta {

namespace {

// Asks the window before its root closes; an ignored close keeps it open.
class CloseGuard : public QObject {
public:
    explicit CloseGuard(std::function<bool()> may_close) : may_close(std::move(may_close)) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::Close)
            return QObject::eventFilter(watched, event);
        bool close = false;
        try {
            close = may_close();
        } catch (...) {
            // Unable to ask: stay open, a write may be running.
            report_handler_error("close request", std::current_exception());
        }
        if (close)
            return false;
        event->ignore();
        return true;
    }

private:
    std::function<bool()> may_close;
};

} // namespace

namespace {

constexpr qint64 MEGABYTE = 1048576;

// What a stopped backup left under `root`: the folders that were not there `before`, each with
// its files and their sizes. Returns the box text and the console line.
std::pair<QString, QString> left_on_disk(const QString& root, const QStringList& before) {
    QStringList box_lines;
    QStringList console_parts;
    const QDir dir(root);
    for (const QString& name : dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        if (before.contains(name))
            continue;
        const QString folder = dir.filePath(name);
        QStringList files;
        for (const QFileInfo& file :
             QDir(folder).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name))
            files << WindowTexts::file_with_size(file.fileName(), format_size(file.size()));
        const QString content =
            files.isEmpty() ? WindowTexts::empty_folder() : files.join(QStringLiteral(", "));
        box_lines << folder << QStringLiteral("  ") + content;
        console_parts << WindowTexts::folder_holding(folder, content);
    }
    if (box_lines.isEmpty())
        return {WindowTexts::stopped_nothing_left(), WindowTexts::stopped_nothing_left_line()};
    return {WindowTexts::stopped_left_on_disk(box_lines.join(QLatin1Char('\n'))),
            WindowTexts::stopped_left_on_disk_line(console_parts.join(QStringLiteral("; ")))};
}

// Standard error, for what a signal's ending says instead of a box.
void write_error_text(const QString& text) {
    std::fputs((text + QLatin1Char('\n')).toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// Into the support log of the operation running on this thread (see SupportLog): its outcome,
// beside its wire trace.
void log_outcome(const QString& text) {
    qCDebug(lc_wire).noquote() << text;
}

int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

} // namespace

QPoint centred_window_position(QSize screen, QSize window) {
    return {floor_half(screen.width()) - floor_half(window.width()),
            floor_half(screen.height()) - floor_half(window.height())};
}

void run_folder_tool(const QString& program, const QString& folder) {
    QProcess tool;
    tool.setProgram(program);
    tool.setArguments({folder});
    tool.setProcessChannelMode(QProcess::ForwardedChannels);
    tool.start();
    if (!tool.waitForStarted())
        throw CoreError(QStringLiteral("Cannot start %1: %2").arg(program, tool.errorString()));
    tool.waitForFinished(-1);
}

void open_folder_in_file_manager(const QString& folder) {
#if defined(Q_OS_WIN)
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
        throw CoreError(QStringLiteral("Cannot open %1 in the file manager").arg(folder));
#elif defined(Q_OS_MACOS)
    run_folder_tool(QStringLiteral("open"), folder);
#else
    run_folder_tool(QStringLiteral("xdg-open"), folder);
#endif
}

// --- Construction and layout

MainWindow::MainWindow(MainWindowOptions options) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance()))
        throw WindowInitError(QStringLiteral("no QApplication has been created"));
    root = std::make_unique<QWidget>();

    root->setWindowTitle(APP_NAME);
    root->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);

    device_manager = std::make_shared<DeviceManager>(
        options.session_factory ? options.session_factory : SessionFactory(open_session),
        options.port_enumerator ? options.port_enumerator : PortEnumerator(enumerate_serial_ports));
    backup_manager = std::make_shared<BackupManager>(
        options.backup_root,
        options.session_factory ? options.session_factory : SessionFactory(open_session));

    prompts = options.prompts ? options.prompts : std::make_shared<QtPrompts>();
    open_folder =
        options.open_folder ? options.open_folder : FolderOpener(open_folder_in_file_manager);
    channel = std::make_unique<UiChannel>();
    workers = std::make_unique<WorkerPool>();
    backup_dir_var.set(backup_manager->output_directory());

    _setup_ui();
    close_guard = std::make_unique<CloseGuard>([this] { return _on_close_requested(); });
    root->installEventFilter(close_guard.get());

    QTimer::singleShot(100, root.get(),
                       [this] { _guarded("refresh_ports", [this] { refresh_ports(); }); });
}

MainWindow::~MainWindow() {
    // Workers that are still running keep their shared state; from here on their posts are
    // dropped, and updates already queued go with the channel.
    channel.reset();
    workers.reset();
}

void MainWindow::_setup_ui() {
    if (auto* fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    root->setStyleSheet(widgets::style_sheet());

    // Top to bottom; the creation order is also the tab order.
    auto* outer = new QVBoxLayout(root.get());
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(0);
    auto* device_group = new DeviceGroup(root.get());
    port_combo = device_group->port_combo;
    refresh_btn = device_group->refresh_btn;
    outer->addWidget(device_group);
    outer->addSpacing(10);
    auto* backup_group = new BackupGroup(root.get());
    browse_backup_btn = backup_group->browse_backup_btn;
    backup_btn = backup_group->backup_btn;
    progress_percent_label = backup_group->progress_percent_label;
    progress_bar = backup_group->progress_bar;
    progress_label = backup_group->progress_label;
    outer->addWidget(backup_group, 1);
    outer->addSpacing(10);
    auto* restore_group = new RestoreGroup(root.get());
    browse_restore_btn = restore_group->browse_restore_btn;
    restore_btn = restore_group->restore_btn;
    outer->addWidget(restore_group);
    outer->addSpacing(10);
    _setup_footer(outer);

    _bind_displayed_values(device_group->status_label, backup_group->backup_dir_entry,
                           restore_group->restore_file_entry);
    // Why the device did not answer, under the status after a failed read.
    diagnosis_var.bind([label = device_group->diagnosis_label](const QString& text) {
        label->setText(text);
        label->setVisible(!text.isEmpty());
    });
    // What the chosen file holds, read off the UI thread.
    restore_summary_var.bind([label = restore_group->summary_label](const QString& text) {
        label->setText(text);
        label->setVisible(!text.isEmpty());
    });
    _connect_handlers();
    _apply_control_states();
}

void MainWindow::_setup_footer(QVBoxLayout* outer) {
    auto* footer = new QHBoxLayout;
    footer->setSpacing(0);
    open_folder_btn = new QPushButton(WindowTexts::open_folder_button(), root.get());
    open_folder_btn->setObjectName(QStringLiteral("open_folder_btn"));
    footer->addWidget(open_folder_btn);
    footer->addSpacing(5);
    help_btn = new QPushButton(WindowTexts::help_button(), root.get());
    help_btn->setObjectName(QStringLiteral("help_btn"));
    footer->addWidget(help_btn);
    footer->addStretch(1);
    footer->addWidget(widgets::make_label(WindowTexts::version_label(APP_VERSION), root.get(),
                                          QStringLiteral("version_label")));
    outer->addLayout(footer);
}

void MainWindow::_bind_displayed_values(QLabel* status_label, QLineEdit* backup_dir_entry,
                                        QLineEdit* restore_file_entry) {
    port_var.bind([this](const QString& text) {
        const int index = port_combo->findText(text, Qt::MatchExactly);
        if (index != port_combo->currentIndex())
            port_combo->setCurrentIndex(index);
    });
    status_var.bind([status_label](const QString& text) { status_label->setText(text); });
    backup_dir_var.bind([backup_dir_entry](const QString& text) {
        backup_dir_entry->setText(text);
        backup_dir_entry->setCursorPosition(0);
    });
    progress_var.bind([this](const double& percent) {
        progress_bar->setValue(
            static_cast<int>(percent * BackupGroup::PROGRESS_STEPS_PER_PERCENT + 0.5));
    });
    progress_text_var.bind([this](const QString& text) { progress_label->setText(text); });
    progress_percent_var.bind(
        [this](const QString& text) { progress_percent_label->setText(text); });
    restore_file_var.bind([restore_file_entry](const QString& text) {
        restore_file_entry->setText(text);
        restore_file_entry->setCursorPosition(0);
    });
}

void MainWindow::_connect_handlers() {
    // `activated` is raised only when the user picks an entry.
    QObject::connect(port_combo, &QComboBox::activated, root.get(), [this](int index) {
        _guarded("on_port_selected", [this, index] {
            port_var.set(port_combo->itemText(index));
            on_port_selected();
        });
    });
    const auto connect_button = [this](QPushButton* button, const char* name,
                                       void (MainWindow::*handler)()) {
        QObject::connect(button, &QPushButton::clicked, root.get(), [this, name, handler] {
            _guarded(name, [this, handler] { (this->*handler)(); });
        });
    };
    connect_button(refresh_btn, "refresh_ports", &MainWindow::refresh_ports);
    connect_button(browse_backup_btn, "browse_backup_dir", &MainWindow::browse_backup_dir);
    connect_button(backup_btn, "start_backup", &MainWindow::start_backup);
    connect_button(browse_restore_btn, "browse_restore_file", &MainWindow::browse_restore_file);
    connect_button(restore_btn, "start_restore", &MainWindow::start_restore);
    connect_button(open_folder_btn, "open_backup_folder", &MainWindow::open_backup_folder);
    connect_button(help_btn, "show_help", &MainWindow::show_help);
}

void MainWindow::_apply_control_states() {
    const ControlStates controls = presenter.controls();
    backup_btn->setEnabled(controls.backup);
    restore_btn->setEnabled(controls.restore);
    refresh_btn->setEnabled(controls.refresh);
    port_combo->setEnabled(controls.port_combo);
    browse_backup_btn->setEnabled(controls.browse_backup);
    browse_restore_btn->setEnabled(controls.browse_restore);
    open_folder_btn->setEnabled(controls.open_folder);
    help_btn->setEnabled(controls.help);
}

void MainWindow::_show_progress(const ProgressUpdate& update) {
    if (update.bar)
        progress_var.set(*update.bar);
    progress_percent_var.set(update.percent);
    progress_text_var.set(update.text);
}

void MainWindow::_reset_progress(bool full, const std::optional<QString>& text) {
    progress_var.set(full ? 100.0 : 0.0);
    progress_percent_var.set(full ? WindowTexts::full_percent() : WindowTexts::no_percent());
    if (text)
        progress_text_var.set(*text);
}

bool MainWindow::_show(const Prompt& prompt) {
    switch (prompt.kind) {
    case Prompt::Kind::Info:
        prompts->show_info(root.get(), prompt.title, prompt.text);
        return true;
    case Prompt::Kind::Warning:
        prompts->show_warning(root.get(), prompt.title, prompt.text);
        return true;
    case Prompt::Kind::Error:
        prompts->show_error(root.get(), prompt.title, prompt.text);
        return true;
    case Prompt::Kind::Question:
        return prompts->ask_yes_no(root.get(), prompt.title, prompt.text, prompt.default_answer);
    }
    return false;
}

bool MainWindow::_run_plan(const StartPlan& plan) {
    if (plan.refusal) {
        if (!plan.console_line.isEmpty())
            console_line(plan.console_line);
        _show(*plan.refusal);
        return false;
    }
    for (const Prompt& question : plan.questions)
        if (!_show(question))
            return false;
    return true;
}

void MainWindow::run() {
    QCoreApplication::processEvents();
    QScreen* screen = root->screen() ? root->screen() : QGuiApplication::primaryScreen();
    const QSize screen_size =
        screen ? screen->geometry().size() : QSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    const QPoint position =
        centred_window_position(screen_size, QSize(WINDOW_WIDTH, WINDOW_HEIGHT));
    root->setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    root->move(position);
    root->show();
    QApplication::exec();
}

void MainWindow::show_help() {
    prompts->show_info(root.get(), WindowTexts::help_title(),
                       WindowTexts::help(APP_NAME, APP_VERSION));
}

bool MainWindow::_on_close_requested() {
    const CloseStep step = presenter.close_requested();
    if (step.close_now)
        return true;
    if (!step.question)
        return false;
    question_open = true;
    const bool yes = _show(*step.question);
    question_open = false;
    // The operation ended while the question was open and withdrew it: what happened is shown
    // now, and the window stays.
    if (after_question) {
        std::exchange(after_question, nullptr)();
        return false;
    }
    const bool close = presenter.close_answered(yes);
    // The backup may have ended while the question was open.
    if (presenter.state().stopping && presenter.control()) {
        const std::shared_ptr<OperationControl>& control = presenter.control();
        if (presenter.operation() == Operation::Restore) {
            // Taken before the flash changes, or once the 64 KiB region being written is
            // finished; the window closes once the restore has said what the device holds.
            phase_at_stop = control->phase();
            control->request_stop();
            progress_text_var.set(WindowPresenter::restore_stop_progress(phase_at_stop));
        } else {
            control->request_stop();
            progress_text_var.set(WindowTexts::stopping_backup());
        }
    }
    return close;
}

void MainWindow::end_on_signal(const QString& signal, std::function<void()> quit) {
    const Operation operation = presenter.operation();
    const SignalStep step = presenter.signal_received();
    if (step == SignalStep::AlreadyEnding)
        return;
    quit_after_ending = std::move(quit);
    phase_at_stop = presenter.control() ? presenter.control()->phase() : Phase::Idle;
    write_error_text(WindowPresenter::signal_notice(signal, operation, phase_at_stop));
    if (step == SignalStep::Quit) {
        _finish_ending();
        return;
    }
    presenter.control()->request_stop();
    if (operation == Operation::Backup)
        progress_text_var.set(WindowTexts::stopping_backup());
}

void MainWindow::_finish_ending() {
    if (quit_after_ending)
        std::exchange(quit_after_ending, nullptr)();
}

bool MainWindow::has_running_workers() const {
    return workers->running() > 0;
}

Operation MainWindow::running_operation() const {
    return presenter.operation();
}

std::shared_ptr<const OperationControl> MainWindow::operation_control() const {
    return presenter.control();
}

void MainWindow::_guarded(const char* name, const std::function<void()>& handler) {
    try {
        handler();
    } catch (...) {
        report_handler_error(name, std::current_exception());
    }
}

// --- Workers

struct MainWindow::WorkerContext {
    MainWindow* window;
    std::shared_ptr<DeviceManager> device_manager;
    std::shared_ptr<BackupManager> backup_manager;
    SharedField<std::optional<QString>> selected_port;
    SharedField<std::optional<QVariantMap>> chip_info;
    UiPoster poster;

    void post(std::function<void()> update) const { poster.post(std::move(update)); }
};

MainWindow::WorkerContext MainWindow::_worker_context() {
    return WorkerContext{this,          device_manager, backup_manager,
                         selected_port, chip_info,      channel->poster()};
}

void MainWindow::_start_worker(std::function<void(const WorkerContext&)> body) {
    workers->start([body = std::move(body), context = _worker_context()] {
        // What went over the line in this operation, for a support request.
        const SupportLog support_log(SupportLog::default_path());
        body(context);
    });
}

ProgressCallback MainWindow::_progress_handler(const WorkerContext& context) {
    return [context](qint64 done, qint64 total, const QString& message) {
        MainWindow* window = context.window;
        const ProgressUpdate update = WindowPresenter::progress(done, total, message);
        context.post([window, update] { window->_show_progress(update); });
    };
}

// --- Device selection

void MainWindow::refresh_ports() {
    progress_text_var.set(WindowTexts::scanning());
    const QList<SerialPort> ports = device_manager->detect_ports();
    presenter.ports_listed(!ports.isEmpty());
    if (ports.isEmpty()) {
        port_combo->clear();
        port_combo->addItem(WindowTexts::no_devices_found());
        port_var.set(WindowTexts::no_devices_found());
        status_var.set(WindowTexts::no_device_connected());
        _apply_control_states();
        progress_text_var.set(WindowTexts::no_devices_detected());
        return;
    }
    port_combo->clear();
    // Each entry carries its port's device name: the shown text is for people (a description,
    // or the name itself, may hold the " - " that separates them).
    for (const SerialPort& port : ports)
        port_combo->addItem(WindowTexts::port_entry(port.device, port.description), port.device);
    port_var.set(port_combo->itemText(0));
    progress_text_var.set(WindowTexts::found_devices(ports.size()));
    selected_port.store(ports.first().device);
    on_port_selected();
}

void MainWindow::on_port_selected() {
    // The "No devices found" entry carries no device.
    const QVariant device = port_combo->currentData();
    if (!device.isValid())
        return;
    selected_port.store(device.toString());
    diagnosis_var.set(QString());
    presenter.read_started();
    _apply_control_states();
    _start_worker([](const WorkerContext& context) { _read_device_info(context); });
}

void MainWindow::_read_device_info(const WorkerContext& context) {
    MainWindow* window = context.window;
    context.post([window] { window->progress_text_var.set(WindowTexts::reading_device()); });
    const QString port = context.selected_port.load().value_or(QString());
    const std::optional<ChipInfo> info = context.device_manager->get_chip_info(port);
    if (info) {
        context.chip_info.store(DeviceManager::to_chip_info_map(*info));
        const QString status = WindowTexts::device_status(info->chip_type, info->mac_address,
                                                          info->flash_size / MEGABYTE);
        context.post([window, status] { window->status_var.set(status); });
        context.post([window] {
            window->presenter.read_succeeded();
            window->_apply_control_states();
        });
        context.post([window] { window->_update_restore_btn_state(); });
        context.post([window] { window->progress_text_var.set(WindowTexts::ready_to_backup()); });
    } else {
        context.chip_info.store(std::nullopt);
        const QString diagnosis = context.device_manager->last_read_error();
        context.post([window] { window->status_var.set(WindowTexts::read_failed_status()); });
        context.post([window, diagnosis] { window->diagnosis_var.set(diagnosis); });
        context.post([window] {
            window->presenter.read_failed();
            window->_apply_control_states();
        });
        context.post(
            [window] { window->progress_text_var.set(WindowTexts::device_communication_error()); });
    }
    context.post([window] {
        window->presenter.read_ended();
        window->_apply_control_states();
    });
}

// --- Backup controls

void MainWindow::browse_backup_dir() {
    const std::optional<QString> folder = prompts->choose_folder(
        root.get(), WindowTexts::select_backup_location(), backup_dir_var.get());
    if (!folder)
        return;
    backup_dir_var.set(*folder);
    backup_manager->set_output_directory(*folder);
}

void MainWindow::start_backup() {
    if (!_run_plan(presenter.plan_backup(!selected_port.load().value_or(QString()).isEmpty())))
        return;
    presenter.backup_started();
    _apply_control_states();
    _reset_progress(false);
    _start_worker([control = presenter.control()](const WorkerContext& context) {
        _perform_backup(context, control);
    });
}

struct MainWindow::BackupOutcome {
    BackupResult result;
    bool stopped = false;        // failed once the window had asked it to stop
    QString left_box, left_line; // what a stopped backup left on disk, for the box and console
};

void MainWindow::_perform_backup(const WorkerContext& context,
                                 const std::shared_ptr<OperationControl>& control) {
    MainWindow* window = context.window;
    const QVariantMap summary = context.device_manager->get_device_summary();
    const QString port = context.selected_port.load().value_or(QString());
    // What is there before, so that a stopped backup can say what it left.
    const QString backup_root = context.backup_manager->output_directory();
    const QStringList folders_before =
        QDir(backup_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    BackupOutcome outcome;
    outcome.result = context.backup_manager->backup_flash(port, summary, _progress_handler(context),
                                                          LinkPolicy::CONNECT_BAUD, control.get());
    outcome.stopped = !outcome.result.success && control->stop_requested();
    if (outcome.stopped)
        std::tie(outcome.left_box, outcome.left_line) = left_on_disk(backup_root, folders_before);
    if (outcome.result.error_message)
        log_outcome(*outcome.result.error_message);
    context.post([window, outcome] { window->_backup_ended(outcome); });
}

void MainWindow::_backup_ended(const BackupOutcome& outcome) {
    presenter.backup_ended();
    _apply_control_states();
    const BackupResult& result = outcome.result;
    const QString error = result.error_message.value_or(QString());

    if (presenter.state().ending) {
        // The signal's stop: the core's own text says what the backup left on disk.
        if (result.success)
            write_error_text(WindowTexts::backup_complete_line(
                result.backup_path, format_size(result.file_size), result.md5_checksum));
        else
            write_error_text(error.isEmpty() ? WindowTexts::backup_failed_progress() : error);
        _reset_progress(result.success);
        _finish_ending();
        return;
    }
    if (question_open) {
        // The close question is overtaken: it goes, and the outcome is shown once it has.
        after_question = [this, outcome] {
            _show_backup_outcome(outcome);
        };
        prompts->withdraw_question();
        return;
    }
    _show_backup_outcome(outcome);
}

void MainWindow::_show_backup_outcome(const BackupOutcome& outcome) {
    const BackupResult& result = outcome.result;
    const QString error = result.error_message.value_or(QString());
    if (result.success) {
        const QFileInfo image(result.backup_path);
        _reset_progress(true, WindowTexts::backup_complete_progress());
        prompts->show_info(root.get(), WindowTexts::backup_complete_title(),
                           WindowTexts::backup_complete(image.fileName(),
                                                        format_size(result.file_size),
                                                        result.md5_checksum, image.path()));
    } else if (outcome.stopped) {
        console_line(outcome.left_line);
        _reset_progress(false, WindowTexts::backup_stopped_progress());
        prompts->show_info(root.get(), WindowTexts::backup_stopped_title(), outcome.left_box);
    } else {
        console_line(error.isEmpty() ? WindowTexts::backup_failed_progress() : error);
        _reset_progress(false, WindowTexts::backup_failed_progress());
        prompts->show_error(root.get(), WindowTexts::backup_failed_title(),
                            WindowTexts::backup_failed(error));
    }
    // The user closed the window during the backup: now that it has ended, close.
    if (presenter.take_close_after_backup())
        root->close();
}

void MainWindow::open_backup_folder() {
    const QString folder = backup_dir_var.get();
    if (!QFileInfo::exists(folder)) {
        prompts->show_error(root.get(), WindowTexts::error_title(),
                            WindowTexts::backup_folder_missing());
        return;
    }
    open_folder(folder);
}

// --- Restore controls

void MainWindow::browse_restore_file() {
    const std::optional<QString> file =
        prompts->choose_file(root.get(), WindowTexts::select_backup_file(), backup_dir_var.get(),
                             {FileFilter{WindowTexts::firmware_filter(), QStringLiteral("*.bin")},
                              FileFilter{WindowTexts::all_files_filter(), QStringLiteral("*.*")}});
    if (!file)
        return;
    restore_file_var.set(*file);
    restore_summary.choose(*file, channel->poster(),
                           [this](const QString& text) { restore_summary_var.set(text); });
    _update_restore_btn_state();
}

void MainWindow::_update_restore_btn_state() {
    presenter.evaluate_restore(chip_info.load().has_value(),
                               restore_file_var.get() != WindowTexts::no_file_selected());
    _apply_control_states();
}

namespace {

// The restore's disk checks, through the window's BackupManager.
class DiskRestoreFacts : public RestoreFacts {
public:
    explicit DiskRestoreFacts(const BackupManager& manager) : manager(manager) {}
    bool file_exists(const QString& file) const override { return QFileInfo::exists(file); }
    std::pair<bool, std::optional<QString>> verify_mac(const QString& file,
                                                       const QString& device_mac) const override {
        return manager.verify_device_mac(QFileInfo(file).path(), device_mac);
    }
    std::optional<QString> info_problem(const QString& file) const override {
        return manager.backup_info_problem(QFileInfo(file).path());
    }
    std::optional<QString> check_image(const QString& file,
                                       const QVariantMap& device) const override {
        return manager.check_restore_image(file, device);
    }

private:
    const BackupManager& manager;
};

} // namespace

void MainWindow::start_restore() {
    const QString file = restore_file_var.get();
    if (!_run_plan(presenter.plan_restore(!selected_port.load().value_or(QString()).isEmpty(),
                                          chip_info.load(), file,
                                          DiskRestoreFacts(*backup_manager))))
        return;
    presenter.restore_started();
    _apply_control_states();
    _start_worker([file, control = presenter.control()](const WorkerContext& context) {
        _perform_restore(context, control, file);
    });
}

struct MainWindow::RestoreOutcome {
    bool restored = false;
    QString failure; // the core's failure text
    QString port;
    QString file;
};

void MainWindow::_perform_restore(const WorkerContext& context,
                                  const std::shared_ptr<OperationControl>& control,
                                  const QString& restore_file) {
    MainWindow* window = context.window;
    context.post([window] { window->_reset_progress(false); });

    RestoreOutcome outcome;
    outcome.port = context.selected_port.load().value_or(QString());
    outcome.file = restore_file;
    const QVariantMap device = context.chip_info.load().value_or(QVariantMap());
    const RestoreResult result = context.backup_manager->restore_flash(
        outcome.port, restore_file, device, _progress_handler(context), LinkPolicy::CONNECT_BAUD,
        false, control.get());
    outcome.restored = result.restored;
    outcome.failure = result.error_message.value_or(QString());
    if (!outcome.restored)
        log_outcome(outcome.failure);
    context.post([window, outcome] { window->_restore_ended(outcome); });
}

void MainWindow::_restore_ended(const RestoreOutcome& outcome) {
    presenter.restore_ended();
    _apply_control_states();

    if (presenter.state().ending) {
        write_error_text(WindowPresenter::restore_end_report(
            outcome.restored, outcome.failure, phase_at_stop, outcome.port, outcome.file));
        _reset_progress(outcome.restored);
        _finish_ending();
        return;
    }
    if (question_open) {
        // The close question is overtaken: it goes, and the outcome is shown once it has.
        after_question = [this, outcome] {
            _show_restore_outcome(outcome);
        };
        prompts->withdraw_question();
        return;
    }
    _show_restore_outcome(outcome);
}

void MainWindow::_show_restore_outcome(const RestoreOutcome& outcome) {
    if (presenter.take_close_after_restore()) {
        // The user chose to close: the restore has stopped at a safe point, or finished. Say
        // what the device holds and how to finish the restore, then close.
        const QString report = WindowPresenter::restore_end_report(
            outcome.restored, outcome.failure, phase_at_stop, outcome.port, outcome.file);
        console_line(report);
        if (outcome.restored) {
            _reset_progress(true, WindowTexts::restore_complete_progress());
            prompts->show_info(root.get(), WindowTexts::restore_complete_title(),
                               WindowTexts::restore_complete());
        } else {
            _reset_progress(false, WindowTexts::restore_stopped_progress());
            prompts->show_error(root.get(), WindowTexts::restore_stopped_title(), report);
        }
        root->close();
        return;
    }
    if (outcome.restored) {
        _reset_progress(true, WindowTexts::restore_complete_progress());
        prompts->show_info(root.get(), WindowTexts::restore_complete_title(),
                           WindowTexts::restore_complete());
    } else {
        console_line(outcome.failure.isEmpty() ? WindowTexts::restore_failed_progress()
                                               : outcome.failure);
        _reset_progress(false, WindowTexts::restore_failed_progress());
        prompts->show_error(root.get(), WindowTexts::restore_failed_title(),
                            WindowTexts::restore_failed());
    }
}

} // namespace orvanta
