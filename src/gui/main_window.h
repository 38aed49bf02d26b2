#pragma once
// The application's single window: device selection, backup and restore controls, the progress
// display and the help box. Everything here runs on the UI thread except the bodies of the three
// worker kinds (_read_device_info, _perform_backup, _perform_restore), which never touch a widget:
// they post closures carrying copied values, run by the UI thread in posting order. The rules
// (what is enabled, what is asked or refused) are WindowPresenter's, the texts WindowTexts'; the
// presenter is the one home of the running operation, and its OperationControl (shared with the
// worker) is how the window follows its phase and asks it to stop. The three groups (device,
// backup, restore) are widgets of their own; the window binds them.
// Closing during a restore or a backup asks first (see _on_close_requested); a termination
// signal ends the window without a box (see end_on_signal). A worker still running when the
// window goes keeps the shared state alive, and its posts are dropped.

#include "core/backup_manager.h"
#include "core/device_manager.h"
#include "core/operation.h"
#include "gui/observable.h"
#include "gui/prompts.h"
#include "gui/restore_file_summary.h"
#include "gui/shared_field.h"
#include "gui/window_presenter.h"
#include "gui/window_texts.h"
#include "gui/window_widgets.h"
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
class QVBoxLayout;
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
    static inline const QString PROGRESS_STYLE = widgets::PROGRESS_STYLE;
    static inline const QString BUTTON_STYLE = widgets::BUTTON_STYLE;
    static constexpr const char* STYLE_PROPERTY = widgets::STYLE_PROPERTY;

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
    // The operation that runs, if any (UI thread): from its confirmed start until the posted end
    // of its worker has been shown.
    Operation running_operation() const;
    // The running backup's or restore's control, or nothing when none runs (UI thread). Its
    // phase and stop request may be read from any thread.
    std::shared_ptr<const OperationControl> operation_control() const;

    // The window's answer to a close request (UI thread): true lets it close. Idle, it closes.
    // During a backup or a restore it asks first, "No" being the default. On "Yes" it stops the
    // operation at its next safe point (a backup at its next chunk; a restore before it changes
    // the flash, or once the 64 KiB region being written is finished), says what it left (on
    // disk; on the device, with the command that finishes the restore) and closes once the
    // worker has ended. When the operation ends while the question is open, the question is
    // withdrawn, the outcome box is shown and the window stays.
    bool _on_close_requested();

    // A termination signal named `signal` ("SIGTERM") has arrived (UI thread). From now on no
    // box is shown; what would have gone into one goes to standard error. Idle, `quit` is called
    // at once. A backup is asked to stop at its next chunk; a restore to stop before it changes
    // the flash, or once the 64 KiB region it is writing is finished. `quit` is called once the
    // operation has ended and its outcome is on standard error (and in the support log). Later
    // signals add nothing.
    void end_on_signal(const QString& signal, std::function<void()> quit);

    // --- Fields. `root` owns every widget.
    std::unique_ptr<QWidget> root;
    std::shared_ptr<DeviceManager> device_manager;
    std::shared_ptr<BackupManager> backup_manager;

    // Shared with the workers; each is read and written as a whole.
    SharedField<std::optional<QString>> selected_port;
    SharedField<std::optional<QVariantMap>> chip_info;

    // Displayed values (UI thread only).
    Observable<QString> port_var;
    Observable<QString> status_var{WindowTexts::no_device_connected()};
    // Under the status after a failed read: why the device did not answer (empty otherwise).
    Observable<QString> diagnosis_var;
    Observable<QString> backup_dir_var;
    Observable<double> progress_var{0.0};
    Observable<QString> progress_text_var{WindowTexts::ready()};
    Observable<QString> progress_percent_var{WindowTexts::no_percent()}; // progress_percent_label
    Observable<QString> restore_file_var{WindowTexts::no_file_selected()};
    // What the chosen restore file holds (RestoreFileSummary), under the file field.
    Observable<QString> restore_summary_var;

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
    // Open-folder and help buttons, version label.
    void _setup_footer(QVBoxLayout* outer);
    // Shows each displayed value in its widget, now and on every change.
    void _bind_displayed_values(QLabel* status_label, QLineEdit* backup_dir_entry,
                                QLineEdit* restore_file_entry);
    // The port combo's and the buttons' handlers, each run through _guarded.
    void _connect_handlers();
    // Sets the enabled state of every control from the presenter's state; the only place that
    // enables or disables a control.
    void _apply_control_states();
    // Shows one progress report's display (bar, percentage, text, in this order).
    void _show_progress(const ProgressUpdate& update);
    // The display at an operation's start or end: the bar and the percentage label empty or
    // full, then the text when one is given.
    void _reset_progress(bool full, const std::optional<QString>& text = std::nullopt);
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
    static void _perform_backup(const WorkerContext& context,
                                const std::shared_ptr<OperationControl>& control);
    static void _perform_restore(const WorkerContext& context,
                                 const std::shared_ptr<OperationControl>& control,
                                 const QString& restore_file);
    // The progress handler of backup and restore: posts bar, percentage and text.
    static ProgressCallback _progress_handler(const WorkerContext& context);
    // What a backup or restore worker hands to the UI thread when it has ended, and the UI
    // thread's handling of it (state, console, display, box or standard error).
    struct BackupOutcome;
    struct RestoreOutcome;
    void _backup_ended(const BackupOutcome& outcome);
    // The box and display of a backup's outcome, then the close a "Yes" asked for.
    void _show_backup_outcome(const BackupOutcome& outcome);
    void _restore_ended(const RestoreOutcome& outcome);
    // The box and display of a restore's outcome; after a close answered "Yes", the truth of
    // the stop and the repair command, then the close.
    void _show_restore_outcome(const RestoreOutcome& outcome);
    // Ending on a signal: the operation has ended (or none ran); quit.
    void _finish_ending();
    // Runs a handler; an exception is written to standard error and the window goes on.
    static void _guarded(const char* name, const std::function<void()>& handler);

    WindowPresenter presenter; // the window's state and rules (UI thread)
    FolderOpener open_folder;
    // The phase the restore was in when a signal or a close asked it to stop.
    Phase phase_at_stop = Phase::Idle;
    // Ending on a signal: what ends the program.
    std::function<void()> quit_after_ending;
    // The close question is open (inside _on_close_requested), and what is to run once it has
    // been withdrawn.
    bool question_open = false;
    std::function<void()> after_question;
    std::shared_ptr<Prompts> prompts;
    std::unique_ptr<UiChannel> channel;   // runs the workers' posted updates on the UI thread
    RestoreFileSummary restore_summary;   // reads the chosen restore file's summary
    std::unique_ptr<WorkerPool> workers;  // the reader, backup and restore threads
    std::unique_ptr<QObject> close_guard; // routes root's close events to _on_close_requested
};

} // namespace orvanta
