#pragma once
// Start-up of the window program: the graphical-session check, the console reports and the
// entry sequence shared by orvanta-backup and the demo.

#include "core/stop_policy.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace orvanta {

class MainWindow;

enum class DesktopPlatform { MacOS, Linux, Other };

// The platform this program was built for.
DesktopPlatform current_platform();

// True when a graphical session is believed to be available. Linux: DISPLAY is set (an empty
// value counts). macOS: the System Events probe below. Everything else: true.
bool check_display_environment();
bool check_display_environment_for(DesktopPlatform platform);

// Runs `program -e 'tell application "System Events" to return true'` with its output
// discarded. False only when the tool ran to its end with a non-zero status; true when it
// exited 0, could not be started, crashed or outlived `limit` (it is killed then).
bool probe_macos_session(const QString& program = QStringLiteral("osascript"),
                         std::chrono::milliseconds limit = std::chrono::seconds(2));

// The console report when no graphical session is found, with the platform's hints.
QString no_display_report(DesktopPlatform platform);

// The fatal-error report, in two parts: the part before the error's details (which go to
// standard error) and the part after them.
QString fatal_error_head(const QString& error_text);
QString fatal_error_tail();

// The text of the error raised when the root window cannot be created.
QString window_init_error_text(const QString& underlying);

// Raised when the window toolkit cannot create the root window.
class WindowInitError : public std::runtime_error {
public:
    explicit WindowInitError(const QString& underlying)
        : std::runtime_error(window_init_error_text(underlying).toStdString()) {}
};

// What a Ctrl-C at the console does, by the core's stop policy. Idle or during a backup it ends
// the program. During a restore the first one only warns (ending now would leave the device
// without firmware); a second one within CONFIRM_WINDOW of the warning ends it: on_interrupt's
// first argument is whether a restore runs. UI thread only.
using InterruptPolicy = StopConfirmation;

// The console warning of a first Ctrl-C during a restore (ends in a line break).
QString restore_interrupt_warning();

// The exit status of a program that a signal ended: 128 + its number, as shells report it
// (143 for SIGTERM, 129 for SIGHUP).
int termination_status(int signal);
// "SIGTERM", "SIGHUP", "SIGINT"; "signal N" for any other.
QString signal_name(int signal);

// The whole entry sequence: the display check with its report (status 1), the application, the
// window made by `make_window` run until it is closed (status 0), Ctrl-C at the console
// ("Application terminated by user.", status 0; during a restore only after a second Ctrl-C, see
// InterruptPolicy), SIGTERM and SIGHUP (the window ends its operation and quits, see
// MainWindow::end_on_signal; status termination_status of the first), and the fatal-error
// report for anything else,
// including Qt ending the process through qFatal while it connects to the display (status 1).
// Command-line arguments are not interpreted. Returns the exit status, or ends the process.
int run_window_program(int argc, char** argv,
                       const std::function<std::unique_ptr<MainWindow>()>& make_window);

} // namespace orvanta
