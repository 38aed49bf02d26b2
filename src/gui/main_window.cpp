#include "gui/main_window.h"

#include "core/utils.h"
#include "gui/guarded_application.h"
#include "gui/startup.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QStyle>
#include <QStyleFactory>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <atomic>
#include <chrono>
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

constexpr int PROGRESS_STEPS_PER_PERCENT = 10;
constexpr qint64 MEGABYTE = 1048576;

const QString STYLE_SHEET = QStringLiteral(R"(
QProgressBar[styleName="green.Horizontal.TProgressbar"] {
    background-color: #e0e0e0;
    border: 1px solid #cccccc;
    min-height: 16px;
}
QProgressBar[styleName="green.Horizontal.TProgressbar"]::chunk {
    background-color: #4CAF50;
    border-top: 1px solid #5CB85C;
    border-left: 1px solid #5CB85C;
    border-bottom: 1px solid #45A049;
    border-right: 1px solid #45A049;
}
QPushButton[styleName="Big.TButton"] {
    font-size: 11pt;
    font-weight: bold;
}
QLabel#status_label, QLabel#progress_label, QLabel#version_label {
    color: gray;
}
QLabel#backup_warning {
    color: #d97706;
}
QLabel#restore_warning {
    color: #dc2626;
}
QLabel#progress_percent_label {
    color: #4CAF50;
    font-size: 10pt;
    font-weight: bold;
}
)");

const QString BACKUP_WARNING =
    QStringLiteral("⚠️  Full 4MB flash backup includes bootloader and encrypted data.\n"
                   "    Backup is device-specific (MAC address bound).\n"
                   "    Process takes approximately 2-5 minutes.");

const QString RESTORE_WARNING =
    QStringLiteral("⚠️  WARNING: Restore will ERASE and OVERWRITE all device flash!\n"
                   "    Only restore backups from THE SAME device (MAC verified).\n"
                   "    Restoring wrong backup may brick your device!");

const QString HELP_BODY = QStringLiteral("\n"
                                         "\n"
                                         "HOW TO USE - BACKUP:\n"
                                         "1. Connect your Orvanta device via USB\n"
                                         "2. Click 'Refresh' to detect the device\n"
                                         "3. Verify device information is displayed\n"
                                         "4. Click 'Start Backup' to begin\n"
                                         "5. Wait 3-4 minutes for backup to complete\n"
                                         "\n"
                                         "HOW TO USE - RESTORE:\n"
                                         "1. Connect the SAME device (MAC verified)\n"
                                         "2. Click 'Browse' to select backup file\n"
                                         "3. Verify MAC addresses match\n"
                                         "4. Click 'Start Restore' (multiple confirmations)\n"
                                         "5. Wait 5-10 minutes, do NOT disconnect\n"
                                         "\n"
                                         "IMPORTANT:\n"
                                         "• Do not disconnect device during operations\n"
                                         "• Backup is device-specific (MAC address bound)\n"
                                         "• Can only restore to the SAME device\n"
                                         "• Keep backups in a safe location\n"
                                         "• Restore will ERASE all current data\n"
                                         "\n"
                                         "TROUBLESHOOTING:\n"
                                         "• Check USB cable (use data cable, not charge-only)\n"
                                         "• Try different USB port (prefer USB 2.0)\n"
                                         "• Close PlatformIO Monitor or Arduino IDE\n"
                                         "• Unplug device, wait 5 seconds, plug back in\n"
                                         "• Restart application if issues persist");

const QString RESTORE_CLOSE_QUESTION =
    QStringLiteral("A restore is writing the device's flash. Closing now leaves the device without "
                   "working firmware. Close anyway?");
const QString BACKUP_CLOSE_QUESTION =
    QStringLiteral("A backup is reading the device's flash. Closing now stops it and leaves an "
                   "incomplete backup on disk. Close anyway?");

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
            files << QStringLiteral("%1 (%2)").arg(file.fileName(), format_size(file.size()));
        const QString content =
            files.isEmpty() ? QStringLiteral("empty") : files.join(QStringLiteral(", "));
        box_lines << folder << QStringLiteral("  ") + content;
        console_parts << QStringLiteral("%1 holding %2").arg(folder, content);
    }
    if (box_lines.isEmpty())
        return {QStringLiteral("The backup was stopped before it finished.\n\n"
                               "Nothing was written to disk."),
                QStringLiteral("Backup stopped by the user; nothing was written to disk.")};
    return {QStringLiteral("The backup was stopped before it finished.\n\n"
                           "Left on disk, incomplete and without a valid backup_info.txt, so it "
                           "cannot be restored:\n") +
                box_lines.join(QLatin1Char('\n')) +
                QStringLiteral("\n\nDelete it and run the backup again."),
            QStringLiteral("Backup stopped by the user; left on disk (incomplete, cannot be "
                           "restored): ") +
                console_parts.join(QStringLiteral("; "))};
}

int floor_half(int value) {
    return value >= 0 ? value / 2 : -((-value + 1) / 2);
}

// The width of `chars` average characters of the widget's font plus the style's button margins.
int button_width(QPushButton* button, int chars) {
    const int text = button->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars;
    return text + 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
}

QLabel* make_label(const QString& text, QWidget* parent, const QString& name = QString()) {
    auto* label = new QLabel(text, parent);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

// A box with a 1-pixel ridge holding a warning label at its natural width, centred.
QFrame* make_warning_box(const QString& text, const QString& name, QWidget* parent) {
    auto* box = new QFrame(parent);
    box->setObjectName(name + QStringLiteral("_box"));
    box->setFrameStyle(QFrame::Box | QFrame::Raised);
    box->setLineWidth(1);
    box->setMidLineWidth(0);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = make_label(text, box, name);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setMargin(10);
    layout->addStretch(1);
    layout->addWidget(label);
    layout->addStretch(1);
    return box;
}

QHBoxLayout* centred_row(QWidget* widget) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(widget);
    row->addStretch(1);
    return row;
}

QVBoxLayout* group_layout(QGroupBox* group) {
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);
    return layout;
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
    root->setStyleSheet(STYLE_SHEET);

    auto* outer = new QVBoxLayout(root.get());
    outer->setContentsMargins(10, 10, 10, 10);
    outer->setSpacing(0);

    // Device Selection
    auto* device_group = new QGroupBox(QStringLiteral("Device Selection"), root.get());
    device_group->setObjectName(QStringLiteral("device_group"));
    auto* device_layout = group_layout(device_group);

    auto* port_row = new QHBoxLayout;
    port_row->setSpacing(0);
    port_row->addWidget(make_label(QStringLiteral("Port:"), device_group));
    port_row->addSpacing(5);
    port_combo = new QComboBox(device_group);
    port_combo->setObjectName(QStringLiteral("port_combo"));
    port_combo->setEditable(false);
    port_combo->setMinimumContentsLength(30);
    port_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    port_row->addWidget(port_combo);
    port_row->addSpacing(5);
    refresh_btn = new QPushButton(QStringLiteral("Refresh"), device_group);
    refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
    refresh_btn->setMinimumWidth(button_width(refresh_btn, 10));
    port_row->addWidget(refresh_btn);
    port_row->addStretch(1);
    device_layout->addLayout(port_row);

    device_layout->addSpacing(10);
    auto* status_row = new QHBoxLayout;
    status_row->setSpacing(0);
    status_row->addWidget(make_label(QStringLiteral("Status:"), device_group));
    status_row->addSpacing(5);
    auto* status_label = make_label(QString(), device_group, QStringLiteral("status_label"));
    status_row->addWidget(status_label);
    status_row->addStretch(1);
    device_layout->addLayout(status_row);

    outer->addWidget(device_group);
    outer->addSpacing(10);

    // Backup
    auto* backup_group = new QGroupBox(QStringLiteral("Backup"), root.get());
    backup_group->setObjectName(QStringLiteral("backup_group"));
    auto* backup_layout = group_layout(backup_group);

    backup_layout->addWidget(make_label(QStringLiteral("Backup Location:"), backup_group), 0,
                             Qt::AlignLeft);
    backup_layout->addSpacing(10);
    auto* dir_row = new QHBoxLayout;
    dir_row->setSpacing(0);
    auto* backup_dir_entry = new QLineEdit(backup_group);
    backup_dir_entry->setObjectName(QStringLiteral("backup_dir_entry"));
    backup_dir_entry->setReadOnly(true);
    dir_row->addWidget(backup_dir_entry, 1);
    dir_row->addSpacing(5);
    browse_backup_btn = new QPushButton(QStringLiteral("Browse..."), backup_group);
    browse_backup_btn->setObjectName(QStringLiteral("browse_backup_btn"));
    browse_backup_btn->setMinimumWidth(button_width(browse_backup_btn, 12));
    dir_row->addWidget(browse_backup_btn);
    backup_layout->addLayout(dir_row);
    backup_layout->addSpacing(15);

    backup_layout->addWidget(
        make_warning_box(BACKUP_WARNING, QStringLiteral("backup_warning"), backup_group));
    backup_layout->addSpacing(15);

    backup_btn = new QPushButton(QStringLiteral("Start Backup"), backup_group);
    backup_btn->setObjectName(QStringLiteral("backup_btn"));
    backup_btn->setProperty(STYLE_PROPERTY, BUTTON_STYLE);
    backup_layout->addLayout(centred_row(backup_btn));
    backup_layout->addSpacing(15);

    auto* progress_header = new QHBoxLayout;
    progress_header->addWidget(make_label(QStringLiteral("Progress:"), backup_group));
    progress_header->addStretch(1);
    progress_percent_label =
        make_label(QStringLiteral("0%"), backup_group, QStringLiteral("progress_percent_label"));
    progress_header->addWidget(progress_percent_label);
    backup_layout->addLayout(progress_header);
    backup_layout->addSpacing(5);
    progress_bar = new QProgressBar(backup_group);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setProperty(STYLE_PROPERTY, PROGRESS_STYLE);
    // The bar follows progress_var in tenths of a percent, so it moves with every chunk.
    progress_bar->setRange(0, 100 * PROGRESS_STEPS_PER_PERCENT);
    progress_bar->setTextVisible(false);
    backup_layout->addWidget(progress_bar);
    backup_layout->addSpacing(5);
    progress_label = make_label(QString(), backup_group, QStringLiteral("progress_label"));
    backup_layout->addWidget(progress_label, 0, Qt::AlignLeft);
    backup_layout->addStretch(1);

    outer->addWidget(backup_group, 1);
    outer->addSpacing(10);

    // Restore
    auto* restore_group = new QGroupBox(QStringLiteral("Restore"), root.get());
    restore_group->setObjectName(QStringLiteral("restore_group"));
    auto* restore_layout = group_layout(restore_group);

    restore_layout->addWidget(make_label(QStringLiteral("Backup File:"), restore_group), 0,
                              Qt::AlignLeft);
    restore_layout->addSpacing(10);
    auto* file_row = new QHBoxLayout;
    file_row->setSpacing(0);
    auto* restore_file_entry = new QLineEdit(restore_group);
    restore_file_entry->setObjectName(QStringLiteral("restore_file_entry"));
    restore_file_entry->setReadOnly(true);
    file_row->addWidget(restore_file_entry, 1);
    file_row->addSpacing(5);
    browse_restore_btn = new QPushButton(QStringLiteral("Browse..."), restore_group);
    browse_restore_btn->setObjectName(QStringLiteral("browse_restore_btn"));
    browse_restore_btn->setMinimumWidth(button_width(browse_restore_btn, 12));
    file_row->addWidget(browse_restore_btn);
    restore_layout->addLayout(file_row);
    restore_layout->addSpacing(15);

    restore_layout->addWidget(
        make_warning_box(RESTORE_WARNING, QStringLiteral("restore_warning"), restore_group));
    restore_layout->addSpacing(15);

    restore_btn = new QPushButton(QStringLiteral("Start Restore"), restore_group);
    restore_btn->setObjectName(QStringLiteral("restore_btn"));
    restore_btn->setProperty(STYLE_PROPERTY, BUTTON_STYLE);
    restore_layout->addLayout(centred_row(restore_btn));

    outer->addWidget(restore_group);
    outer->addSpacing(10);

    // Footer
    auto* footer = new QHBoxLayout;
    footer->setSpacing(0);
    open_folder_btn = new QPushButton(QStringLiteral("Open Backup Folder"), root.get());
    open_folder_btn->setObjectName(QStringLiteral("open_folder_btn"));
    footer->addWidget(open_folder_btn);
    footer->addSpacing(5);
    help_btn = new QPushButton(QStringLiteral("Help"), root.get());
    help_btn->setObjectName(QStringLiteral("help_btn"));
    footer->addWidget(help_btn);
    footer->addStretch(1);
    footer->addWidget(
        make_label(QStringLiteral("v") + APP_VERSION, root.get(), QStringLiteral("version_label")));
    outer->addLayout(footer);

    // Displayed values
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
        progress_bar->setValue(static_cast<int>(percent * PROGRESS_STEPS_PER_PERCENT + 0.5));
    });
    progress_text_var.bind([this](const QString& text) { progress_label->setText(text); });
    progress_percent_var.bind(
        [this](const QString& text) { progress_percent_label->setText(text); });
    restore_file_var.bind([restore_file_entry](const QString& text) {
        restore_file_entry->setText(text);
        restore_file_entry->setCursorPosition(0);
    });

    // Handlers. `activated` is raised only when the user picks an entry.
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

    _apply_control_states();
}

void MainWindow::_apply_control_states() {
    const bool idle = operation == Operation::None;
    const bool reading = reads_running > 0;
    // A read pairs selected_port with facts that are not yet known, so neither operation may
    // start while one runs. During a backup "Start Restore" keeps its state: its handler refuses.
    backup_btn->setEnabled(backup_ready && idle && !reading);
    restore_btn->setEnabled(restore_ready && operation != Operation::Restore && !reading);
    refresh_btn->setEnabled(idle);
    port_combo->setEnabled(idle);
    browse_backup_btn->setEnabled(true);
    browse_restore_btn->setEnabled(true);
    open_folder_btn->setEnabled(true);
    help_btn->setEnabled(true);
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
    prompts->show_info(root.get(), QStringLiteral("Help"),
                       APP_NAME + QStringLiteral("\nVersion ") + APP_VERSION + HELP_BODY);
}

bool MainWindow::_on_close_requested() {
    switch (operation) {
    case Operation::None:
        return true;
    case Operation::Restore:
        return prompts->ask_yes_no(root.get(), QStringLiteral("Restore in Progress"),
                                   RESTORE_CLOSE_QUESTION, DefaultAnswer::No);
    case Operation::Backup:
        if (close_after_stop)
            return false; // already stopping; the window closes when the worker has ended
        if (!prompts->ask_yes_no(root.get(), QStringLiteral("Backup in Progress"),
                                 BACKUP_CLOSE_QUESTION, DefaultAnswer::No))
            return false;
        close_after_stop = true;
        stop_requested.store(true);
        progress_text_var.set(QStringLiteral("Stopping the backup..."));
        return false;
    }
    return true;
}

bool MainWindow::has_running_workers() const {
    return workers->running() > 0;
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
    SharedField<bool> is_backing_up;
    SharedField<bool> is_restoring;
    SharedField<bool> stop_requested;
    UiPoster poster;

    void post(std::function<void()> update) const { poster.post(std::move(update)); }
};

MainWindow::WorkerContext MainWindow::_worker_context() {
    return WorkerContext{this,          device_manager, backup_manager, selected_port,    chip_info,
                         is_backing_up, is_restoring,   stop_requested, channel->poster()};
}

void MainWindow::_start_worker(std::function<void(const WorkerContext&)> body) {
    workers->start([body = std::move(body), context = _worker_context()] { body(context); });
}

ProgressCallback MainWindow::_progress_handler(const WorkerContext& context, bool stop) {
    return [context, stop](qint64 done, qint64 total, const QString& message) {
        MainWindow* window = context.window;
        // Only reports with a total: the closing failure report (total 0) must go through.
        if (stop && total > 0 && context.stop_requested.load())
            throw CoreError(QStringLiteral("The backup was stopped by the user."));
        if (total > 0) {
            const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
            const QString text = format_fixed(percent, 1) + QLatin1Char('%');
            context.post([window, percent] { window->progress_var.set(percent); });
            context.post([window, text] { window->progress_percent_var.set(text); });
        } else {
            context.post([window] { window->progress_percent_var.set(QStringLiteral("0%")); });
        }
        context.post([window, message] { window->progress_text_var.set(message); });
    };
}

// --- Device selection

void MainWindow::refresh_ports() {
    progress_text_var.set(QStringLiteral("Scanning for devices..."));
    const QList<SerialPort> ports = device_manager->detect_ports();
    if (ports.isEmpty()) {
        port_combo->clear();
        port_combo->addItem(NO_DEVICES);
        port_var.set(NO_DEVICES);
        status_var.set(QStringLiteral("No device connected"));
        backup_ready = false;
        restore_ready = false;
        _apply_control_states();
        progress_text_var.set(QStringLiteral("No devices detected"));
        return;
    }
    QStringList entries;
    for (const SerialPort& port : ports)
        entries << QStringLiteral("%1 - %2").arg(port.device, port.description);
    port_combo->clear();
    port_combo->addItems(entries);
    port_var.set(entries.first());
    progress_text_var.set(QStringLiteral("Found %1 device(s)").arg(ports.size()));
    selected_port.store(ports.first().device);
    on_port_selected();
}

void MainWindow::on_port_selected() {
    const QString entry = port_var.get();
    if (entry == NO_DEVICES)
        return;
    const int cut = entry.indexOf(QStringLiteral(" - "));
    selected_port.store(cut < 0 ? entry : entry.left(cut));
    ++reads_running;
    _apply_control_states();
    _start_worker([](const WorkerContext& context) { _read_device_info(context); });
}

void MainWindow::_read_device_info(const WorkerContext& context) {
    MainWindow* window = context.window;
    context.post(
        [window] { window->progress_text_var.set(QStringLiteral("Reading device info...")); });
    const QString port = context.selected_port.load().value_or(QString());
    const std::optional<ChipInfo> info = context.device_manager->get_chip_info(port);
    if (info) {
        context.chip_info.store(DeviceManager::to_chip_info_map(*info));
        const QString status = QStringLiteral("%1 | MAC: %2 | Flash: %3MB")
                                   .arg(info->chip_type, info->mac_address)
                                   .arg(info->flash_size / MEGABYTE);
        context.post([window, status] { window->status_var.set(status); });
        context.post([window] {
            window->backup_ready = true;
            window->_apply_control_states();
        });
        context.post([window] { window->_update_restore_btn_state(); });
        context.post(
            [window] { window->progress_text_var.set(QStringLiteral("Ready to backup")); });
    } else {
        context.chip_info.store(std::nullopt);
        context.post(
            [window] { window->status_var.set(QStringLiteral("Failed to read device info")); });
        context.post([window] {
            window->backup_ready = false;
            window->restore_ready = false;
            window->_apply_control_states();
        });
        context.post([window] {
            window->progress_text_var.set(QStringLiteral("Device communication error"));
        });
    }
    context.post([window] {
        --window->reads_running;
        window->_apply_control_states();
    });
}

// --- Backup controls

void MainWindow::browse_backup_dir() {
    const std::optional<QString> folder = prompts->choose_folder(
        root.get(), QStringLiteral("Select Backup Location"), backup_dir_var.get());
    if (!folder)
        return;
    backup_dir_var.set(*folder);
    backup_manager->set_output_directory(*folder);
}

void MainWindow::start_backup() {
    if (is_backing_up.load()) {
        prompts->show_warning(root.get(), QStringLiteral("Backup in Progress"),
                              QStringLiteral("A backup operation is already running."));
        return;
    }
    if (is_restoring.load()) {
        prompts->show_warning(root.get(), QStringLiteral("Restore in Progress"),
                              QStringLiteral("Cannot back up while a restore is running."));
        return;
    }
    if (reads_running > 0) {
        prompts->show_warning(root.get(), QStringLiteral("Reading Device"),
                              QStringLiteral("Please wait until the device has been read."));
        return;
    }
    if (selected_port.load().value_or(QString()).isEmpty()) {
        prompts->show_error(root.get(), QStringLiteral("No Device"),
                            QStringLiteral("Please select a device first."));
        return;
    }
    if (!prompts->ask_yes_no(root.get(), QStringLiteral("Confirm Backup"),
                             QStringLiteral("Start full 4MB flash backup?\n\n"
                                            "This will take 2-5 minutes.\n"
                                            "Do not disconnect the device during backup."),
                             DefaultAnswer::Yes))
        return;

    stop_requested.store(false);
    close_after_stop = false;
    is_backing_up.store(true);
    operation = Operation::Backup;
    _apply_control_states();
    progress_var.set(0.0);
    progress_percent_var.set(QStringLiteral("0%"));
    _start_worker([](const WorkerContext& context) { _perform_backup(context); });
}

void MainWindow::_perform_backup(const WorkerContext& context) {
    MainWindow* window = context.window;
    const QVariantMap summary = context.device_manager->get_device_summary();
    const QString port = context.selected_port.load().value_or(QString());
    // What is there before, so that a stopped backup can say what it left.
    const QString backup_root = context.backup_manager->output_directory();
    const QStringList folders_before =
        QDir(backup_root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    const BackupResult result =
        context.backup_manager->backup_flash(port, summary, _progress_handler(context, true));
    const bool stopped = !result.success && context.stop_requested.load();

    context.post([window] {
        window->backup_ready = true;
        window->operation = Operation::None;
        window->_apply_control_states();
    });
    context.is_backing_up.store(false);

    if (result.success) {
        const QFileInfo image(result.backup_path);
        const QString text = QStringLiteral("Firmware backup completed successfully!\n\n"
                                            "Backup file: %1\nSize: %2\nMD5: %3\n\nLocation: %4")
                                 .arg(image.fileName(), format_size(result.file_size),
                                      result.md5_checksum, image.path());
        context.post([window] { window->progress_var.set(100.0); });
        context.post([window] { window->progress_percent_var.set(QStringLiteral("100%")); });
        context.post(
            [window] { window->progress_text_var.set(QStringLiteral("Backup complete!")); });
        context.post([window, text] {
            window->prompts->show_info(window->root.get(), QStringLiteral("Backup Complete"), text);
        });
    } else if (stopped) {
        const auto [box, line] = left_on_disk(backup_root, folders_before);
        console_line(line);
        context.post([window] { window->progress_var.set(0.0); });
        context.post([window] { window->progress_percent_var.set(QStringLiteral("0%")); });
        context.post([window] { window->progress_text_var.set(QStringLiteral("Backup stopped")); });
        context.post([window, box = box] {
            window->prompts->show_info(window->root.get(), QStringLiteral("Backup Stopped"), box);
        });
    } else {
        console_line(result.error_message.value_or(QStringLiteral("Backup failed")));
        const QString text = QStringLiteral("Backup operation failed:\n\n") +
                             result.error_message.value_or(QString());
        context.post([window] { window->progress_var.set(0.0); });
        context.post([window] { window->progress_percent_var.set(QStringLiteral("0%")); });
        context.post([window] { window->progress_text_var.set(QStringLiteral("Backup failed")); });
        context.post([window, text] {
            window->prompts->show_error(window->root.get(), QStringLiteral("Backup Failed"), text);
        });
    }
    // The user closed the window during the backup: now that it has ended, close.
    context.post([window] {
        if (window->close_after_stop) {
            window->close_after_stop = false;
            window->root->close();
        }
    });
}

void MainWindow::open_backup_folder() {
    const QString folder = backup_dir_var.get();
    if (!QFileInfo::exists(folder)) {
        prompts->show_error(root.get(), QStringLiteral("Error"),
                            QStringLiteral("Backup directory does not exist."));
        return;
    }
    open_folder(folder);
}

// --- Restore controls

void MainWindow::browse_restore_file() {
    const std::optional<QString> file = prompts->choose_file(
        root.get(), QStringLiteral("Select Backup File"), backup_dir_var.get(),
        {FileFilter{QStringLiteral("Firmware Binary"), QStringLiteral("*.bin")},
         FileFilter{QStringLiteral("All Files"), QStringLiteral("*.*")}});
    if (!file)
        return;
    restore_file_var.set(*file);
    _update_restore_btn_state();
}

void MainWindow::_update_restore_btn_state() {
    restore_ready = chip_info.load().has_value() && restore_file_var.get() != NO_FILE &&
                    !is_backing_up.load() && !is_restoring.load();
    _apply_control_states();
}

void MainWindow::start_restore() {
    if (is_restoring.load()) {
        prompts->show_warning(root.get(), QStringLiteral("Restore in Progress"),
                              QStringLiteral("A restore operation is already running."));
        return;
    }
    if (is_backing_up.load()) {
        prompts->show_warning(root.get(), QStringLiteral("Backup in Progress"),
                              QStringLiteral("Cannot restore while backup is running."));
        return;
    }
    if (reads_running > 0) {
        prompts->show_warning(root.get(), QStringLiteral("Reading Device"),
                              QStringLiteral("Please wait until the device has been read."));
        return;
    }
    const std::optional<QVariantMap> device = chip_info.load();
    if (selected_port.load().value_or(QString()).isEmpty() || !device) {
        prompts->show_error(root.get(), QStringLiteral("No Device"),
                            QStringLiteral("Please select a device first."));
        return;
    }
    const QString file = restore_file_var.get();
    if (file.isEmpty() || file == NO_FILE) {
        prompts->show_error(root.get(), QStringLiteral("No File"),
                            QStringLiteral("Please select a backup file first."));
        return;
    }
    const QFileInfo image(file);
    if (!image.exists()) {
        prompts->show_error(root.get(), QStringLiteral("File Not Found"),
                            QStringLiteral("The selected backup file does not exist."));
        return;
    }
    const QString device_mac = device->value(QStringLiteral("mac_address")).toString();
    const auto [match, recorded_mac] = backup_manager->verify_device_mac(image.path(), device_mac);
    const QString backup_mac = recorded_mac.value_or(QStringLiteral("Unknown"));
    if (!match) {
        prompts->show_error(root.get(), QStringLiteral("MAC Address Mismatch"),
                            QStringLiteral("⚠️ Cannot restore this backup!\n\n"
                                           "Device MAC:  %1\nBackup MAC:  %2\n\n"
                                           "This backup is from a DIFFERENT device.\n"
                                           "Restoring it may BRICK your device!\n\n"
                                           "Please select the correct backup file.")
                                .arg(device_mac, backup_mac));
        return;
    }
    // The checks restore_flash would fail on, made before the user is asked to erase anything.
    if (const std::optional<QString> refusal = backup_manager->check_restore_image(file, *device)) {
        console_line(QStringLiteral("Restore refused: ") + *refusal);
        prompts->show_error(root.get(), QStringLiteral("Restore Refused"),
                            QStringLiteral("This backup cannot be restored:\n\n%1\n\n"
                                           "The device has not been touched. Choose another "
                                           "backup file, or make a new backup of this device.")
                                .arg(*refusal));
        return;
    }
    if (!prompts->ask_yes_no(
            root.get(), QStringLiteral("⚠️ CONFIRM RESTORE"),
            QStringLiteral("⚠️⚠️⚠️ FINAL WARNING ⚠️⚠️⚠️\n\n"
                           "This will COMPLETELY ERASE your device flash!\n"
                           "All current data will be PERMANENTLY LOST!\n\n"
                           "Device MAC: %1\nBackup MAC: %2\n"
                           "✓ MAC addresses match\n\n"
                           "Restore file:\n%3\n\n"
                           "This operation:\n"
                           "• Will take 5-10 minutes\n"
                           "• CANNOT be undone\n"
                           "• May brick device if interrupted\n\n"
                           "Do NOT disconnect device during restore!\n\n"
                           "Are you ABSOLUTELY SURE you want to continue?")
                .arg(device_mac, backup_mac, image.fileName()),
            DefaultAnswer::Yes))
        return;
    // The last step before the erase: Enter pressed twice must not erase the device.
    if (!prompts->ask_yes_no(root.get(), QStringLiteral("⚠️ LAST CHANCE"),
                             QStringLiteral("Last chance to cancel!\n\n"
                                            "Click YES to ERASE device and restore backup.\n"
                                            "Click NO to cancel safely."),
                             DefaultAnswer::No))
        return;

    is_restoring.store(true);
    operation = Operation::Restore;
    _apply_control_states();
    _start_worker([file](const WorkerContext& context) { _perform_restore(context, file); });
}

void MainWindow::_perform_restore(const WorkerContext& context, const QString& restore_file) {
    MainWindow* window = context.window;
    context.post([window] { window->progress_var.set(0.0); });
    context.post([window] { window->progress_percent_var.set(QStringLiteral("0%")); });

    const QString port = context.selected_port.load().value_or(QString());
    const QVariantMap device = context.chip_info.load().value_or(QVariantMap());
    // The core's last report without a total is its failure text.
    QString last_status;
    const ProgressCallback show = _progress_handler(context);
    const auto progress = [&last_status, &show](qint64 done, qint64 total, const QString& message) {
        if (total == 0)
            last_status = message;
        show(done, total, message);
    };
    const bool restored =
        context.backup_manager->restore_flash(port, restore_file, device, progress, 115200);
    if (!restored)
        console_line(last_status.isEmpty() ? QStringLiteral("Restore failed") : last_status);

    context.post([window] {
        window->restore_ready = true;
        window->backup_ready = true;
        window->operation = Operation::None;
        window->_apply_control_states();
    });
    context.is_restoring.store(false);

    if (restored) {
        context.post([window] { window->progress_var.set(100.0); });
        context.post([window] { window->progress_percent_var.set(QStringLiteral("100%")); });
        context.post(
            [window] { window->progress_text_var.set(QStringLiteral("Restore complete!")); });
        context.post([window] {
            window->prompts->show_info(
                window->root.get(), QStringLiteral("Restore Complete"),
                QStringLiteral("Firmware restore completed successfully!\n\n"
                               "Your device has been restored to the backup state.\n"
                               "The device will now restart.\n\n"
                               "Please wait for the device to boot up completely."));
        });
    } else {
        context.post([window] { window->progress_var.set(0.0); });
        context.post([window] { window->progress_percent_var.set(QStringLiteral("0%")); });
        context.post([window] { window->progress_text_var.set(QStringLiteral("Restore failed")); });
        context.post([window] {
            window->prompts->show_error(
                window->root.get(), QStringLiteral("Restore Failed"),
                QStringLiteral("Restore operation failed.\n\n"
                               "Your device may be in an inconsistent state.\n"
                               "Please try restoring again or contact support."));
        });
    }
}

} // namespace orvanta
