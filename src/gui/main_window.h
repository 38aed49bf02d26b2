#pragma once
// The application's single window: device selection, backup and restore controls, the progress
// display and the help box. Everything here runs on the UI thread except the bodies of the three
// worker kinds (_read_device_info, _perform_backup, _perform_restore), which never touch a widget:
// they post closures carrying copied values, run by the UI thread in posting order. The rules
// (what is enabled, what is asked or refused) are WindowPresenter's, the texts WindowTexts'.
// Closing during a restore or a backup asks first (see _on_close_requested). A worker still
// running when the window goes keeps the shared state alive, and its posts are dropped.

#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "gui/observable.h"
#include "gui/prompts.h"
#include "gui/shared_field.h"
#include "gui/window_presenter.h"
#include "gui/window_texts.h"
#include "gui/worker_pool.h"
#include "orvanta/version.h"

#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QObject;
class QWidget;

namespace orvanta {

// Top-left corner that centres a window of `window` size on a screen of `screen` size: each half
// is rounded down before subtracting, and the result may be negative on a small screen.
QPoint centred_window_position(QSize screen, QSize window);

// Opens `folder` in the desktop's file manager: the default folder action on Windows, `open` on
// macOS, `xdg-open` elsewhere, started directly with the folder as its only argument and waited
// for. The tool's exit status is ignored; a tool that cannot be started throws.
void open_folder_in_file_manager(const QString& folder);
// Runs `program` with `folder` as its one argument, without a shell, and waits for it. Throws
// when the program cannot be started.
void run_folder_tool(const QString& program, const QString& folder);

using FolderOpener = std::function<void(const QString& folder)>;

// What the window is built from. Every member left empty means the real product's choice.
struct MainWindowOptions {
    std::shared_ptr<Prompts> prompts;   // QtPrompts
    SessionFactory session_factory;     // open_session
    PortEnumerator port_enumerator;     // enumerate_serial_ports
    std::optional<QString> backup_root; // ~/Documents/OrvantaBackups
    FolderOpener open_folder;           // open_folder_in_file_manager
};

class MainWindow {
public:
    static inline const QString APP_NAME = QStringLiteral("Orvanta Firmware Backup Tool");
    static inline const QString APP_VERSION = QStringLiteral(ORVANTA_VERSION);
    static constexpr int WINDOW_WIDTH = 600;
    static constexpr int WINDOW_HEIGHT = 800;

    // The two named widget styles; widgets carry the name in the dynamic property STYLE_PROPERTY
    // and the window's style sheet defines them.
    static inline const QString PROGRESS_STYLE = QStringLiteral("green.Horizontal.TProgressbar");
    static inline const QString BUTTON_STYLE = QStringLiteral("Big.TButton");
    static constexpr const char* STYLE_PROPERTY = "styleName";

    // Needs a QApplication; throws WindowInitError without one. Errors while the core objects
    // are created (an uncreatable backup root) propagate unchanged.
    explicit MainWindow(MainWindowOptions options = {});
    ~MainWindow();
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    // Centres the window, shows it and runs the event loop until the window is closed.
    void run();
    void show_help();

    // Device selection.
    void refresh_ports();
    void on_port_selected();
    // Backup controls.
    void browse_backup_dir();
    void start_backup();
    void open_backup_folder();
    // Restore controls.
    void browse_restore_file();
    void start_restore();
    void _update_restore_btn_state();

    // Whether any reader, backup or restore worker has not finished yet (any thread).
    bool has_running_workers() const;

    // The window's answer to a close request (UI thread): true lets it close. Idle, it closes.
    // During a restore it asks first, "No" being the default. During a backup it asks, and on
    // "Yes" stops the backup, says what is left on disk and closes once the worker has ended.
    bool _on_close_requested();

    // --- Fields. `root` owns every widget.
    std::unique_ptr<QWidget> root;
    std::shared_ptr<DeviceManager> device_manager;
    std::shared_ptr<BackupManager> backup_manager;

    // Shared with the workers; each is read and written as a whole.
    SharedField<std::optional<QString>> selected_port;
    SharedField<std::optional<QVariantMap>> chip_info;
    SharedField<bool> is_backing_up{false};
    SharedField<bool> is_restoring{false};
    SharedField<bool> stop_requested{false}; // the running backup is to end at its next report

    // Displayed values (UI thread only).
    Observable<QString> port_var;
    Observable<QString> status_var{WindowTexts::no_device_connected()};
    Observable<QString> backup_dir_var;
    Observable<double> progress_var{0.0};
    Observable<QString> progress_text_var{WindowTexts::ready()};
    Observable<QString> progress_percent_var{WindowTexts::no_percent()}; // progress_percent_label
    Observable<QString> restore_file_var{WindowTexts::no_file_selected()};

    // Widgets the behaviour acts on, in creation order, then the remaining controls.
    QComboBox* port_combo = nullptr;
    QPushButton* refresh_btn = nullptr;
    QPushButton* backup_btn = nullptr;
    QLabel* progress_percent_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
    QPushButton* restore_btn = nullptr;
    QPushButton* browse_backup_btn = nullptr;
    QPushButton* browse_restore_btn = nullptr;
    QPushButton* open_folder_btn = nullptr;
    QPushButton* help_btn = nullptr;

private:
    void _setup_ui();
    // Sets the enabled state of every control from the presenter's state; the only place that
    // enables or disables a control.
    void _apply_control_states();
    // Shows one progress report's display (bar, percentage, text, in this order).
    void _show_progress(const ProgressUpdate& update);
    // Shows a prompt value; the answer of a question, true otherwise.
    bool _show(const Prompt& prompt);
    // Shows a plan's refusal (and writes its console line), or asks its questions; true when the
    // operation may start.
    bool _run_plan(const StartPlan& plan);

    // What a worker may use: copies of the shared fields and core objects, and the poster. The
    // window pointer is used only inside posted closures, which never run once it is gone.
    struct WorkerContext;
    WorkerContext _worker_context();
    // Runs `body` on a new detached thread, counted in has_running_workers.
    void _start_worker(std::function<void(const WorkerContext&)> body);
    // Worker bodies (worker threads).
    static void _read_device_info(const WorkerContext& context);
    static void _perform_backup(const WorkerContext& context);
    static void _perform_restore(const WorkerContext& context, const QString& restore_file);
    // The progress handler of backup and restore: posts bar, percentage and text.
    // With `stop`, a report of an unfinished transfer throws once stop_requested is set, which
    // ends backup_flash through its own failure path (port closed, device reset).
    static ProgressCallback _progress_handler(const WorkerContext& context, bool stop = false);
    // Runs a handler; an exception is written to standard error and the window goes on.
    static void _guarded(const char* name, const std::function<void()>& handler);

    WindowPresenter presenter; // the window's state and rules (UI thread)
    FolderOpener open_folder;
    std::shared_ptr<Prompts> prompts;
    std::unique_ptr<UiChannel> channel;   // runs the workers' posted updates on the UI thread
    std::unique_ptr<WorkerPool> workers;  // the reader, backup and restore threads
    std::unique_ptr<QObject> close_guard; // routes root's close events to _on_close_requested
};

} // namespace orvanta
