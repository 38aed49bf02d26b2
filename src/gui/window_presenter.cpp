#include "gui/window_presenter.h"

#include "core/utils.h"
#include "gui/window_texts.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace orvanta {

namespace {

Prompt warning(const QString& title, const QString& text) {
    return Prompt{Prompt::Kind::Warning, title, text, DefaultAnswer::Yes};
}

Prompt error(const QString& title, const QString& text) {
    return Prompt{Prompt::Kind::Error, title, text, DefaultAnswer::Yes};
}

Prompt question(const QString& title, const QString& text, DefaultAnswer default_answer) {
    return Prompt{Prompt::Kind::Question, title, text, default_answer};
}

StartPlan refused(Prompt prompt, QString console_line = {}) {
    return StartPlan{std::move(prompt), std::move(console_line), {}};
}

// `text` as one word of a command line to paste into a shell: as it is when it holds nothing the
// shell would read otherwise, else quoted (single quotes on POSIX shells, double on Windows).
QString shell_quoted(const QString& text) {
#if defined(Q_OS_WIN)
    static const QString plain = QStringLiteral("@%+=:,./\\-_");
#else
    static const QString plain = QStringLiteral("@%+=:,./-_");
#endif
    const bool safe = !text.isEmpty() && std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c.unicode() < 128 && c.isLetterOrNumber()) || plain.contains(c);
    });
    if (safe)
        return text;
#if defined(Q_OS_WIN)
    return QLatin1Char('"') + text + QLatin1Char('"');
#else
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
#endif
}

} // namespace

ControlStates control_states(const WindowState& state) {
    const bool idle = state.operation == Operation::None;
    const bool reading = state.reads_running > 0;
    ControlStates controls;
    controls.backup = state.device_read && idle && !reading;
    controls.restore = state.restore_ready && state.operation != Operation::Restore && !reading;
    controls.refresh = idle;
    controls.port_combo = idle;
    return controls;
}

void WindowPresenter::ports_listed(bool any) {
    if (any)
        return;
    state_.device_read = false;
    state_.restore_ready = false;
}

void WindowPresenter::read_started() {
    ++state_.reads_running;
}

void WindowPresenter::read_succeeded() {
    state_.device_read = true;
}

void WindowPresenter::read_failed() {
    state_.device_read = false;
    state_.restore_ready = false;
}

void WindowPresenter::read_ended() {
    if (state_.reads_running > 0)
        --state_.reads_running;
}

void WindowPresenter::evaluate_restore(bool device_known, bool file_chosen) {
    state_.restore_ready = device_known && file_chosen && state_.operation == Operation::None;
}

StartPlan WindowPresenter::plan_backup(bool port_selected) const {
    if (state_.operation == Operation::Backup)
        return refused(warning(WindowTexts::backup_in_progress_title(),
                               WindowTexts::backup_already_running()));
    if (state_.operation == Operation::Restore)
        return refused(warning(WindowTexts::restore_in_progress_title(),
                               WindowTexts::no_backup_during_restore()));
    if (state_.reads_running > 0)
        return refused(warning(WindowTexts::reading_device_title(), WindowTexts::wait_for_read()));
    if (!port_selected)
        return refused(error(WindowTexts::no_device_title(), WindowTexts::select_device_first()));
    return StartPlan{std::nullopt,
                     {},
                     {question(WindowTexts::confirm_backup_title(), WindowTexts::confirm_backup(),
                               DefaultAnswer::Yes)}};
}

void WindowPresenter::backup_started() {
    control_ = std::make_shared<OperationControl>();
    state_.operation = Operation::Backup;
    state_.stopping = false;
}

void WindowPresenter::backup_ended() {
    state_.device_read = true;
    state_.operation = Operation::None;
    control_.reset();
}

StartPlan WindowPresenter::plan_restore(bool port_selected,
                                        const std::optional<QVariantMap>& device,
                                        const QString& file, const RestoreFacts& facts) const {
    if (state_.operation == Operation::Restore)
        return refused(warning(WindowTexts::restore_in_progress_title(),
                               WindowTexts::restore_already_running()));
    if (state_.operation == Operation::Backup)
        return refused(warning(WindowTexts::backup_in_progress_title(),
                               WindowTexts::no_restore_during_backup()));
    if (state_.reads_running > 0)
        return refused(warning(WindowTexts::reading_device_title(), WindowTexts::wait_for_read()));
    if (!port_selected || !device)
        return refused(error(WindowTexts::no_device_title(), WindowTexts::select_device_first()));
    if (file.isEmpty() || file == WindowTexts::no_file_selected())
        return refused(error(WindowTexts::no_file_title(), WindowTexts::select_file_first()));
    if (!facts.file_exists(file))
        return refused(error(WindowTexts::file_not_found_title(), WindowTexts::file_not_found()));
    const QString device_mac = device->value(QStringLiteral("mac_address")).toString();
    const auto [match, recorded_mac] = facts.verify_mac(file, device_mac);
    const QString backup_mac = recorded_mac.value_or(WindowTexts::unknown_mac());
    if (!match) {
        QString text = WindowTexts::mac_mismatch(device_mac, backup_mac);
        // "Unknown" alone reads like a device without a MAC; say that the file is at fault.
        if (!recorded_mac)
            if (const auto problem = facts.info_problem(file))
                text += QStringLiteral("\n\n") + *problem;
        return refused(error(WindowTexts::mac_mismatch_title(), text));
    }
    // The checks the restore itself would fail on, made before anything is asked: a refusal
    // now leaves the device untouched, where the restore's failure box would say otherwise.
    if (const std::optional<QString> reason = facts.check_image(file, *device))
        return refused(
            error(WindowTexts::restore_refused_title(), WindowTexts::restore_refused(*reason)),
            WindowTexts::restore_refused_line(*reason));
    return StartPlan{
        std::nullopt,
        {},
        {question(WindowTexts::confirm_restore_title(),
                  WindowTexts::confirm_restore(device_mac, backup_mac, QFileInfo(file).fileName()),
                  DefaultAnswer::Yes),
         // The last step before the erase: Enter pressed twice must not erase the device.
         question(WindowTexts::last_chance_title(), WindowTexts::last_chance(),
                  DefaultAnswer::No)}};
}

void WindowPresenter::restore_started() {
    control_ = std::make_shared<OperationControl>();
    state_.operation = Operation::Restore;
    state_.stopping = false;
}

void WindowPresenter::restore_ended() {
    state_.restore_ready = true;
    state_.device_read = true;
    state_.operation = Operation::None;
    control_.reset();
}

CloseStep WindowPresenter::close_requested() const {
    // Ending on a signal: the window quits by itself once the operation has ended.
    if (state_.ending && state_.operation != Operation::None)
        return CloseStep{false, std::nullopt};
    switch (state_.operation) {
    case Operation::None:
        return CloseStep{true, std::nullopt};
    case Operation::Restore:
        if (state_.stopping)
            return CloseStep{false, std::nullopt}; // it closes once the restore has stopped
        return CloseStep{false, question(WindowTexts::restore_in_progress_title(),
                                         WindowTexts::restore_close_question(), DefaultAnswer::No)};
    case Operation::Backup:
        if (state_.stopping)
            return CloseStep{false, std::nullopt}; // it closes once the backup has stopped
        return CloseStep{false, question(WindowTexts::backup_in_progress_title(),
                                         WindowTexts::backup_close_question(), DefaultAnswer::No)};
    }
    return CloseStep{true, std::nullopt};
}

bool WindowPresenter::close_answered(bool yes) {
    switch (state_.operation) {
    case Operation::None:
        return true;
    case Operation::Restore:
    case Operation::Backup:
        // The device must not be left in the middle of a step, nor the user without what it
        // holds: the window closes once the operation has stopped and said so.
        if (yes)
            state_.stopping = true;
        return false;
    }
    return false;
}

bool WindowPresenter::take_close_after_backup() {
    const bool close = state_.stopping;
    state_.stopping = false;
    return close;
}

bool WindowPresenter::take_close_after_restore() {
    const bool close = state_.stopping;
    state_.stopping = false;
    return close;
}

QString WindowPresenter::restore_stop_progress(Phase phase) {
    switch (stop_rule(Operation::Restore, phase)) {
    case StopRule::ConfirmThenStopAfterRegion:
        return WindowTexts::stopping_restore_after_region();
    case StopRule::Finishes:
        return WindowTexts::restore_finishing_check();
    default:
        return WindowTexts::stopping_restore_before_changes();
    }
}

SignalStep WindowPresenter::signal_received() {
    if (state_.ending)
        return SignalStep::AlreadyEnding;
    state_.ending = true;
    return state_.operation == Operation::None ? SignalStep::Quit : SignalStep::StopOperation;
}

QString WindowPresenter::signal_notice(const QString& signal, Operation operation, Phase phase) {
    switch (operation) {
    case Operation::None:
        return WindowTexts::signal_while_idle(signal);
    case Operation::Backup:
        return WindowTexts::signal_during_backup(signal);
    case Operation::Restore:
        switch (stop_rule(operation, phase)) {
        case StopRule::Finishes:
            return WindowTexts::signal_while_restore_verifies(signal);
        case StopRule::ConfirmThenStopAfterRegion:
            return WindowTexts::signal_during_restore_writes(signal);
        default:
            return WindowTexts::signal_before_restore_writes(signal);
        }
    }
    return WindowTexts::signal_while_idle(signal);
}

QString WindowPresenter::restore_end_report(bool restored, const QString& failure,
                                            Phase phase_at_signal, const QString& port,
                                            const QString& file) {
    if (restored)
        return WindowTexts::restore_complete_line(QFileInfo(file).fileName(), port);
    // The core's failure says what the device holds (whether the flash was changed, and how
    // far the writes came).
    QString report = failure.isEmpty() ? WindowTexts::restore_failed_progress() : failure;
    if (restore_may_change_flash(phase_at_signal))
        report += QLatin1Char('\n') +
                  WindowTexts::restore_repair(
                      shell_quoted(port),
                      shell_quoted(QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath())));
    return report;
}

ProgressUpdate WindowPresenter::progress(qint64 done, qint64 total, const QString& message) {
    if (total <= 0)
        return ProgressUpdate{std::nullopt, WindowTexts::no_percent(), message};
    const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
    return ProgressUpdate{percent, WindowTexts::percent(format_fixed(percent, 1)), message};
}

} // namespace orvanta
