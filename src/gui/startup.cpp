#include "gui/startup.h"

#include "gui/guarded_application.h"
#include "gui/main_window.h"
#include "gui/window_texts.h"

#include <QByteArray>
#include <QMutex>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#if defined(__GNUG__)
#include <cxxabi.h>
#endif
#include <typeinfo>

#if defined(Q_OS_UNIX)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace orvanta {

namespace {

const QString RULE = QString(60, QLatin1Char('='));

void write_out(const QString& text) {
    std::fputs(text.toUtf8().constData(), stdout);
    std::fflush(stdout);
}

void write_err(const QString& text) {
    std::fputs(text.toUtf8().constData(), stderr);
    std::fflush(stderr);
}

// --- Ctrl-C, SIGTERM and SIGHUP. On POSIX systems the signal handler only writes the signal's
// number as one byte to a pipe, which the event loop watches; elsewhere it sets a flag that a
// timer polls. Everything else happens on the UI thread.

bool interrupted = false;   // a Ctrl-C ended the program (UI thread)
int termination_signal = 0; // the first SIGTERM or SIGHUP, or 0 (UI thread)

// The window whose restore a Ctrl-C must not cut short, while it exists. UI thread only.
MainWindow* guarded_window = nullptr;
InterruptPolicy interrupt_policy;

// Ends the window's event loop. Before that loop runs (the signal arrived during start-up, or
// while run() lets pending layout work finish) an exit would be lost, so try again later.
void quit_event_loop() {
    if (QThread::currentThread()->loopLevel() > 0)
        QCoreApplication::exit(0);
    else
        QTimer::singleShot(0, QCoreApplication::instance(), quit_event_loop);
}

void quit_after_interrupt() {
    interrupted = true;
    quit_event_loop();
}

// A Ctrl-C has arrived (UI thread).
void on_console_interrupt() {
    const bool restoring =
        guarded_window && guarded_window->running_operation() == Operation::Restore;
    if (interrupt_policy.on_interrupt(restoring, InterruptPolicy::Clock::now()) ==
        InterruptPolicy::Verdict::Warn) {
        write_out(restore_interrupt_warning());
        return;
    }
    quit_after_interrupt();
}

// A SIGTERM or SIGHUP has arrived (UI thread): the window stops what runs, says what it left on
// standard error and quits; the first such signal sets the exit status.
void on_termination_signal(int signal) {
    if (termination_signal == 0)
        termination_signal = signal;
    if (guarded_window) {
        guarded_window->end_on_signal(signal_name(signal), quit_event_loop);
    } else {
        write_err(WindowTexts::signal_while_idle(signal_name(signal)) + QLatin1Char('\n'));
        quit_event_loop();
    }
}

void on_signal(int signal) {
    if (signal == SIGINT)
        on_console_interrupt();
    else
        on_termination_signal(signal);
}

#if defined(Q_OS_UNIX)
int interrupt_pipe[2] = {-1, -1};

extern "C" void on_interrupt_signal(int signal) {
    const int saved_errno = errno; // the interrupted code may be about to read it
    const auto byte = static_cast<unsigned char>(signal);
    [[maybe_unused]] const ssize_t written = ::write(interrupt_pipe[1], &byte, 1);
    errno = saved_errno;
}

void install_interrupt_handler() {
    if (::pipe(interrupt_pipe) != 0)
        return;
    for (int fd : interrupt_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    struct sigaction action {};
    action.sa_handler = on_interrupt_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal, &action, nullptr);
}

// Hands each signal to the UI thread once it has arrived; lives as long as the application.
std::unique_ptr<QObject> watch_interrupts(QObject* app) {
    if (interrupt_pipe[0] < 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(interrupt_pipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, app, [] {
        unsigned char bytes[16];
        ssize_t got = 0;
        while ((got = ::read(interrupt_pipe[0], bytes, sizeof bytes)) > 0) {
            // One signal, one byte: two presses read together count as two.
            for (ssize_t i = 0; i < got; ++i)
                on_signal(bytes[i]);
        }
    });
    return notifier;
}
#else
std::atomic<bool> interrupt_seen{false};
std::atomic<int> termination_seen{0};

extern "C" void on_interrupt_signal(int signal) {
    if (signal == SIGINT)
        interrupt_seen = true;
    else
        termination_seen = signal;
}

void install_interrupt_handler() {
    std::signal(SIGINT, on_interrupt_signal);
    std::signal(SIGTERM, on_interrupt_signal);
}

std::unique_ptr<QObject> watch_interrupts(QObject* app) {
    auto timer = std::make_unique<QTimer>();
    QObject::connect(timer.get(), &QTimer::timeout, app, [] {
        if (interrupt_seen.exchange(false))
            on_console_interrupt();
        if (const int signal = termination_seen.exchange(0))
            on_termination_signal(signal);
    });
    timer->start(100);
    return timer;
}
#endif

// --- qFatal while the application connects to the display: Qt aborts right after the message
// handler returns, so the handler writes the fatal-error report itself and ends the process.

enum class StartupPhase { Starting, CreatingApplication, Running };
std::atomic<StartupPhase> phase{StartupPhase::Starting};
QtMessageHandler previous_handler = nullptr;
QMutex startup_lock;
QStringList startup_messages;

QString first_line(const QString& text) {
    return text.section(QLatin1Char('\n'), 0, 0).trimmed();
}

void handle_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    const bool creating = phase.load() == StartupPhase::CreatingApplication;
    if (type != QtFatalMsg) {
        if (creating) {
            QMutexLocker lock(&startup_lock);
            startup_messages << message;
        }
        if (previous_handler)
            previous_handler(type, context, message);
        return;
    }
    QString text;
    if (creating) {
        // The platform plugin says why it failed in its first warning ("could not connect to
        // display :97"); the fatal message itself only says that no plugin could be initialised.
        // Everything Qt said has gone to standard error already, or goes there below.
        QString reason;
        {
            QMutexLocker lock(&startup_lock);
            if (!startup_messages.isEmpty())
                reason = first_line(startup_messages.first());
        }
        text = window_init_error_text(reason.isEmpty() ? first_line(message) : reason);
    } else {
        text = message;
    }
    write_out(fatal_error_head(text));
    QString details = QStringLiteral("Qt fatal error");
    if (context.category && *context.category)
        details += QStringLiteral(" [%1]").arg(QString::fromUtf8(context.category));
    if (context.file)
        details +=
            QStringLiteral(" at %1:%2").arg(QString::fromUtf8(context.file)).arg(context.line);
    details += QStringLiteral(":\n") + message + QLatin1Char('\n');
    write_err(details);
    write_out(fatal_error_tail());
    std::_Exit(1);
}

QString type_name(const std::type_info& type) {
#if defined(__GNUG__)
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    const QString name = QString::fromUtf8(status == 0 && demangled ? demangled : type.name());
    std::free(demangled);
    return name;
#else
    return QString::fromUtf8(type.name());
#endif
}

int report_fatal_error(const QString& text, const QString& details) {
    write_out(fatal_error_head(text));
    write_err(details + QLatin1Char('\n'));
    write_out(fatal_error_tail());
    return 1;
}

} // namespace

DesktopPlatform current_platform() {
#if defined(Q_OS_MACOS)
    return DesktopPlatform::MacOS;
#elif defined(Q_OS_LINUX)
    return DesktopPlatform::Linux;
#else
    return DesktopPlatform::Other;
#endif
}

bool check_display_environment() {
    return check_display_environment_for(current_platform());
}

bool check_display_environment_for(DesktopPlatform platform) {
    switch (platform) {
    case DesktopPlatform::MacOS:
        return probe_macos_session();
    case DesktopPlatform::Linux:
        return qEnvironmentVariableIsSet("DISPLAY");
    case DesktopPlatform::Other:
        return true;
    }
    return true;
}

bool probe_macos_session(const QString& program, std::chrono::milliseconds limit) {
    QProcess probe;
    probe.setStandardOutputFile(QProcess::nullDevice());
    probe.setStandardErrorFile(QProcess::nullDevice());
    probe.setStandardInputFile(QProcess::nullDevice());
    probe.start(program, {QStringLiteral("-e"),
                          QStringLiteral("tell application \"System Events\" to return true")});
    if (!probe.waitForStarted(static_cast<int>(limit.count())))
        return true;
    if (!probe.waitForFinished(static_cast<int>(limit.count()))) {
        probe.kill();
        probe.waitForFinished();
        return true;
    }
    if (probe.exitStatus() != QProcess::NormalExit)
        return false;
    return probe.exitCode() == 0;
}

QString no_display_report(DesktopPlatform platform) {
    QStringList lines{RULE,
                      QStringLiteral("ERROR: No graphical environment detected"),
                      RULE,
                      QString(),
                      QStringLiteral("This application requires a graphical desktop environment."),
                      QString()};
    if (platform == DesktopPlatform::MacOS) {
        lines << QStringLiteral("On macOS:") << QStringLiteral("  - Run from the desktop, not SSH")
              << QStringLiteral("  - Ensure you're logged in to a GUI session");
    } else if (platform == DesktopPlatform::Linux) {
        lines << QStringLiteral("On Linux:")
              << QStringLiteral("  - Set DISPLAY environment variable")
              << QStringLiteral("  - Run from a desktop session (not SSH)");
    }
    lines << QString();
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString fatal_error_head(const QString& error_text) {
    return QStringList{RULE, QStringLiteral("FATAL ERROR"), RULE, QString(), error_text, QString()}
               .join(QLatin1Char('\n')) +
           QLatin1Char('\n');
}

QString fatal_error_tail() {
    return QStringList{
               QString(),
               RULE,
               QStringLiteral("TROUBLESHOOTING"),
               RULE,
               QString(),
               QStringLiteral("For Qt or display errors:"),
               QStringLiteral("  1. Ensure you're running from the desktop (not SSH)"),
               QStringLiteral("  2. Try starting the program directly instead of the packaged "
                              "application"),
               QStringLiteral("  3. Check system logs for detailed errors"),
               QString(),
               QString(),
           }
               .join(QLatin1Char('\n')) +
           QLatin1Char('\n');
}

int termination_status(int signal) {
    return 128 + signal;
}

QString signal_name(int signal) {
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
#if defined(SIGHUP)
    case SIGHUP:
        return QStringLiteral("SIGHUP");
#endif
    case SIGINT:
        return QStringLiteral("SIGINT");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

QString restore_interrupt_warning() {
    return QString::fromUtf8(stop_texts::WINDOW_RESTORE_WARNING);
}

QString window_init_error_text(const QString& underlying) {
    return QStringList{QStringLiteral("Failed to initialize Qt window: ") + underlying,
                       QStringLiteral("This usually means:"),
                       QStringLiteral("  - No graphical environment available"),
                       QStringLiteral("  - Running via SSH without X11 forwarding"),
                       QStringLiteral("  - Display permissions issue"),
                       QStringLiteral("Please run from desktop environment.")}
        .join(QLatin1Char('\n'));
}

namespace {
// How long a window that closes waits for its workers to end, and how often it looks.
constexpr int WORKER_END_GRACE_MS = 3000;
constexpr int WORKER_END_POLL_MS = 10;
} // namespace

int run_window_program(int argc, char** argv,
                       const std::function<std::unique_ptr<MainWindow>()>& make_window) {
    if (!check_display_environment()) {
        write_out(no_display_report(current_platform()));
        return 1;
    }

    install_interrupt_handler();
    previous_handler = qInstallMessageHandler(handle_qt_message);
    // The program takes no arguments: Qt sees only the program name.
    int app_argc = argc > 0 ? 1 : 0;
    char* app_argv[] = {argc > 0 ? argv[0] : nullptr, nullptr};
    try {
        phase = StartupPhase::CreatingApplication;
        GuardedApplication app(app_argc, app_argv);
        phase = StartupPhase::Running;

        const std::unique_ptr<QObject> interrupt_watch = watch_interrupts(&app);

        std::unique_ptr<MainWindow> window = make_window();
        guarded_window = window.get();
        window->run();
        // A worker whose operation has just ended is still closing its session (the board's
        // reset, the port) and releasing what it holds: it is given a moment to end before
        // the window it reports to goes away.
        for (int waited = 0; window->has_running_workers() && waited < WORKER_END_GRACE_MS;
             waited += WORKER_END_POLL_MS)
            QThread::msleep(WORKER_END_POLL_MS);
        const bool workers_running = window->has_running_workers();
        guarded_window = nullptr;
        window.reset();
        if (interrupted)
            write_out(QStringLiteral("\nApplication terminated by user.\n"));
        const int status = termination_signal ? termination_status(termination_signal) : 0;
        if (workers_running) {
            // A worker still blocked on the serial port would outlive the objects that static
            // destruction tears down; end the process without running it.
            std::fflush(nullptr);
            std::_Exit(status);
        }
        return status;
    } catch (const std::exception& error) {
        return report_fatal_error(QString::fromUtf8(error.what()),
                                  type_name(typeid(error)) + QStringLiteral(": ") +
                                      QString::fromUtf8(error.what()));
    } catch (...) {
        return report_fatal_error(QStringLiteral("Unknown error"),
                                  QStringLiteral("An exception of unknown type was thrown."));
    }
}

} // namespace orvanta
