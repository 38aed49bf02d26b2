#pragma once
// The window's rules without its widgets. WindowPresenter holds the window's state as one value
// (WindowState), takes the window's events and yields what the widgets show: which controls are
// enabled, and each question, refusal, result and progress text. UI thread only; it touches no
// widget, no device and no file: the checks that read the disk reach it through RestoreFacts.
// The running operation has its one home here: WindowState::operation says which one runs, and
// control() is its OperationControl, made when it starts and dropped when it ends.

#include "core/operation.h"
#include "core/stop_policy.h"
#include "gui/prompt.h"

#include <QList>
#include <QString>
#include <QVariantMap>

#include <memory>
#include <optional>
#include <utility>

namespace orvanta {

struct WindowState {
    Operation operation = Operation::None;
    bool device_read = false;   // the last device read succeeded: "Start Backup" may be offered
    bool restore_ready = false; // device, file and no operation, when last evaluated
    int reads_running = 0;      // device-information readers not yet ended
    bool stopping = false;      // the user closed during the backup or restore: stop it, then close
    bool ending = false; // a termination signal came: no more boxes, quit after the operation

    bool operator==(const WindowState&) const = default;
};

// The enabled state of every control.
struct ControlStates {
    bool backup = false;
    bool restore = false;
    bool refresh = true;
    bool port_combo = true;
    bool browse_backup = true;
    bool browse_restore = true;
    bool open_folder = true;
    bool help = true;

    bool operator==(const ControlStates&) const = default;
};

// The controls of a state. A read pairs the selected port with facts not yet known, so neither
// operation may start while one runs. During a backup "Start Restore" keeps its state: its
// handler refuses.
ControlStates control_states(const WindowState& state);

// What the progress display shows for one report of a backup or restore.
struct ProgressUpdate {
    std::optional<double> bar; // percent for the bar; nothing keeps the bar as it is
    QString percent;           // the percentage label
    QString text;              // the line under the bar

    bool operator==(const ProgressUpdate&) const = default;
};

// The disk checks of a restore, made by the window (tests give their own answers).
class RestoreFacts {
public:
    virtual ~RestoreFacts() = default;
    virtual bool file_exists(const QString& file) const = 0;
    // (match, the backup's MAC as recorded or nothing), from the file's backup set.
    virtual std::pair<bool, std::optional<QString>> verify_mac(const QString& file,
                                                               const QString& device_mac) const = 0;
    // Why the backup set's information file cannot be read (missing, unreadable), or nothing.
    virtual std::optional<QString> info_problem(const QString& file) const = 0;
    // Why the image must not be written to `device`, or nothing.
    virtual std::optional<QString> check_image(const QString& file,
                                               const QVariantMap& device) const = 0;
};

// What pressing a Start button leads to: a refusal (with a console line for some), or the
// questions to ask in order; the operation starts when every one is answered "Yes".
struct StartPlan {
    std::optional<Prompt> refusal;
    QString console_line;
    QList<Prompt> questions;
};

// What a close request leads to: close at once, keep the window, or ask first.
struct CloseStep {
    bool close_now = false;
    std::optional<Prompt> question;
};

// What a termination signal (SIGTERM, SIGHUP) leads to: quit now (nothing runs), stop the running
// operation and quit once it has ended, or nothing more (an earlier signal is being handled).
enum class SignalStep { Quit, StopOperation, AlreadyEnding };

class WindowPresenter {
public:
    const WindowState& state() const { return state_; }
    ControlStates controls() const { return control_states(state_); }

    // Device selection.
    void ports_listed(bool any);
    void read_started();
    void read_succeeded();
    void read_failed();
    void read_ended();
    // The "Start Restore" evaluation: a device read, a file chosen, no operation running.
    void evaluate_restore(bool device_known, bool file_chosen);

    // Which operation runs, if any.
    Operation operation() const { return state_.operation; }
    // The running backup's or restore's control, shared with its worker (which may outlive the
    // window); nothing while none runs. Its phase and stop request may be read from any thread.
    const std::shared_ptr<OperationControl>& control() const { return control_; }

    // Backup controls.
    StartPlan plan_backup(bool port_selected) const;
    void backup_started();
    void backup_ended();

    // Restore controls. `file` is the shown file text ("No file selected" when none).
    StartPlan plan_restore(bool port_selected, const std::optional<QVariantMap>& device,
                           const QString& file, const RestoreFacts& facts) const;
    void restore_started();
    void restore_ended();

    // Closing the window.
    CloseStep close_requested() const;
    // The answer to close_requested's question; true when the window closes now. "Yes" closes
    // only once the backup or the restore has stopped (stopping is set); meanwhile a close
    // request asks nothing.
    bool close_answered(bool yes);
    // The backup, or the restore, has ended; true when the window is to close now (once it has
    // said what the operation left).
    bool take_close_after_backup();
    bool take_close_after_restore();
    // The progress text once "Yes" has asked a restore in `phase` to stop.
    static QString restore_stop_progress(Phase phase);

    // A termination signal has arrived. From the first one on the window is ending: a close
    // request asks nothing and waits for the operation.
    SignalStep signal_received();
    // The standard-error line said when the signal named `signal` arrives, with `operation`
    // running in `phase`.
    static QString signal_notice(const QString& signal, Operation operation, Phase phase);
    // What the window writes to standard error once a restore that a signal asked to stop has
    // ended: the outcome (a failure is the core's text `failure`, which says what the device
    // holds) and, when the signal came once the restore could have changed the flash
    // (`phase_at_signal` Erasing or later) and it failed, the command that writes the backup
    // again.
    static QString restore_end_report(bool restored, const QString& failure, Phase phase_at_signal,
                                      const QString& port, const QString& file);

    // The display of one progress report: with a total, the bar and the percentage with one
    // correctly rounded decimal; without one, "0%" and the bar as it is.
    static ProgressUpdate progress(qint64 done, qint64 total, const QString& message);

private:
    WindowState state_;
    std::shared_ptr<OperationControl> control_;
};

} // namespace orvanta
