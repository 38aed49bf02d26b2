#include "cli/fleet_progress.h"

#include "core/utils.h"

#include <algorithm>
#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace orvanta::cli {

namespace {

constexpr int DEFAULT_WIDTH = 80;

// The terminal's width in characters, or DEFAULT_WIDTH when it does not say.
int terminal_width() {
#ifdef TIOCGWINSZ
    winsize size{};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) {
        return size.ws_col;
    }
#endif
    return DEFAULT_WIDTH;
}

void write_stderr(const QString& text) {
    std::fflush(stdout);
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

FleetProgress::FleetProgress(const QStringList& ports, bool terminal,
                             std::function<int()> foreign_writes)
    : terminal_(terminal), foreign_writes_(std::move(foreign_writes)) {
    devices_.resize(std::size_t(ports.size()));
    for (qsizetype i = 0; i < ports.size(); ++i) {
        devices_[std::size_t(i)].line.port = ports.at(i);
        devices_[std::size_t(i)].line.phase = QStringLiteral("waiting");
        port_width_ = std::max(port_width_, int(ports.at(i).size()));
    }
}

FleetProgress::~FleetProgress() {
    finish();
}

QString FleetProgress::prefixed(const QString& port, const QString& text) {
    QString out;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        out += QLatin1Char('[') + port + QStringLiteral("] ") + line + QLatin1Char('\n');
    }
    return out;
}

QString FleetProgress::device_line(const Line& line, int port_width, int width) {
    QString text = line.port.leftJustified(port_width) + QStringLiteral("  ") +
                   (line.mac.isEmpty() ? QStringLiteral("-") : line.mac).leftJustified(17) +
                   QStringLiteral("  ") + line.phase.leftJustified(9);
    if (line.transfer && line.total > 0) {
        const double percent =
            std::clamp(double(line.done) / double(line.total) * 100.0, 0.0, 100.0);
        text += QStringLiteral(" %1%  %2 / %3")
                    .arg(format_fixed(percent, 1).rightJustified(5))
                    .arg(format_size(line.done), format_size(line.total));
        if (line.bytes_per_second && *line.bytes_per_second > 0) {
            text += QStringLiteral("  %1/s").arg(
                format_size(static_cast<qint64>(*line.bytes_per_second)));
        }
    }
    text = text.trimmed();
    // A line longer than the terminal would wrap, and the redraw would miss its second half.
    if (width > 1 && text.size() >= width) {
        text = text.left(width - 1);
    }
    return text;
}

QString FleetProgress::_block() const {
    const int width = terminal_width();
    QString block;
    for (const State& device : devices_) {
        block += QLatin1Char('\r') + device_line(device.line, port_width_, width) +
                 QStringLiteral("\x1b[K\n");
    }
    return block;
}

void FleetProgress::_redraw(bool force) {
    if (!terminal_ || finished_) {
        return;
    }
    if (!force && redraw_clock_.isValid() && redraw_clock_.elapsed() < 100) {
        return;
    }
    redraw_clock_.start();
    QString text;
    const int foreign = foreign_writes_ ? foreign_writes_() : 0;
    // Another writer's text below the lines: they are drawn again under it instead.
    if (drawn_lines_ > 0 && foreign == foreign_seen_) {
        text = QStringLiteral("\x1b[%1A").arg(drawn_lines_);
    }
    foreign_seen_ = foreign;
    text += _block();
    drawn_lines_ = int(devices_.size());
    write_stderr(text);
}

void FleetProgress::_write_lines(const QString& text) {
    if (!terminal_ || finished_) {
        write_stderr(text);
        return;
    }
    QString out;
    const int foreign = foreign_writes_ ? foreign_writes_() : 0;
    if (drawn_lines_ > 0 && foreign == foreign_seen_) {
        // Up to the first device line, and everything from there on cleared.
        out = QStringLiteral("\x1b[%1A\r\x1b[J").arg(drawn_lines_);
    }
    foreign_seen_ = foreign;
    out += text + _block();
    drawn_lines_ = int(devices_.size());
    redraw_clock_.start();
    write_stderr(out);
}

void FleetProgress::set_mac(int device, const QString& mac) {
    const std::lock_guard lock(mutex_);
    devices_.at(std::size_t(device)).line.mac = mac;
    _redraw(true);
}

void FleetProgress::set_phase(int device, const QString& phase) {
    const std::lock_guard lock(mutex_);
    Line& line = devices_.at(std::size_t(device)).line;
    if (line.phase == phase) {
        return;
    }
    line.phase = phase;
    line.transfer = false;
    _redraw(true);
}

void FleetProgress::report(int device, qint64 done, qint64 total, const QString& message) {
    const std::lock_guard lock(mutex_);
    State& state = devices_.at(std::size_t(device));
    // A transfer report moves `done`; the closing phases repeat (total, total) and are shown
    // like any other phase.
    const bool transfer = total > 0 && done > 0 && done != state.last_done;
    state.last_done = done;
    if (!transfer) {
        state.line.transfer = false;
        state.last_tenth = -1;
        state.rate_start_done = -1;
        _write_lines(prefixed(state.line.port, message));
        return;
    }
    if (state.rate_start_done < 0) {
        state.rate_start_done = done;
        state.rate_clock.start();
    }
    state.line.transfer = true;
    state.line.done = done;
    state.line.total = total;
    const qint64 elapsed_ms = state.rate_clock.elapsed();
    const qint64 moved = done - state.rate_start_done;
    if (elapsed_ms > 200 && moved > 0) {
        state.line.bytes_per_second = double(moved) * 1000.0 / double(elapsed_ms);
    }
    if (terminal_) {
        _redraw(done >= total);
        return;
    }
    const int tenth = static_cast<int>(done * 10 / total);
    if (tenth != state.last_tenth) {
        state.last_tenth = tenth;
        _write_lines(prefixed(state.line.port, message));
    }
}

void FleetProgress::note(int device, const QString& text) {
    const std::lock_guard lock(mutex_);
    if (device < 0) {
        _write_lines(text + QLatin1Char('\n'));
        return;
    }
    _write_lines(prefixed(devices_.at(std::size_t(device)).line.port, text));
}

void FleetProgress::restart_below() {
    const std::lock_guard lock(mutex_);
    drawn_lines_ = 0;
}

void FleetProgress::finish() {
    const std::lock_guard lock(mutex_);
    if (finished_) {
        return;
    }
    if (terminal_ && drawn_lines_ > 0) {
        _redraw(true);
    }
    finished_ = true;
}

} // namespace orvanta::cli
