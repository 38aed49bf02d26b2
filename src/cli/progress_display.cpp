#include "cli/progress_display.h"

#include "core/utils.h"

#include <algorithm>
#include <cstdio>

namespace orvanta::cli {

QString format_duration(qint64 seconds) {
    if (seconds < 0) {
        seconds = 0;
    }
    const qint64 hours = seconds / 3600;
    const qint64 minutes = (seconds % 3600) / 60;
    const qint64 rest = seconds % 60;
    if (hours > 0) {
        return QStringLiteral("%1:%2:%3")
            .arg(hours)
            .arg(minutes, 2, 10, QLatin1Char('0'))
            .arg(rest, 2, 10, QLatin1Char('0'));
    }
    return QStringLiteral("%1:%2").arg(minutes).arg(rest, 2, 10, QLatin1Char('0'));
}

QString bar_line(qint64 done, qint64 total, std::optional<double> bytes_per_second) {
    constexpr int WIDTH = 30;
    const double fraction =
        total > 0 ? std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0)
                  : 0.0;
    const int filled = static_cast<int>(fraction * WIDTH);
    const QString bar =
        QString(filled, QLatin1Char('#')) + QString(WIDTH - filled, QLatin1Char('-'));
    QString tail;
    if (bytes_per_second && *bytes_per_second > 0) {
        const auto left =
            static_cast<qint64>(static_cast<double>(total - done) / *bytes_per_second + 0.5);
        tail = QStringLiteral("  %1/s  %2 left")
                   .arg(format_size(static_cast<qint64>(*bytes_per_second)), format_duration(left));
    }
    return QStringLiteral("[%1] %2%  %3 / %4%5")
        .arg(bar)
        .arg(fraction * 100.0, 5, 'f', 1)
        .arg(format_size(done), format_size(total), tail);
}

ProgressDisplay::ProgressDisplay(bool terminal) : terminal_(terminal) {}

void ProgressDisplay::_write(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

void ProgressDisplay::finish() {
    if (bar_open_) {
        _write(QStringLiteral("\n"));
        bar_open_ = false;
    }
}

void ProgressDisplay::report(qint64 done, qint64 total, const QString& message) {
    last_message_ = message;
    // A transfer report moves `done`; the closing phases repeat (total, total) and are shown
    // like any other phase.
    const bool transfer = total > 0 && done > 0 && done != last_done_;
    last_done_ = done;
    if (!transfer) {
        // A phase or a status: its own line, and the next transfer starts a fresh rate.
        finish();
        _write(message + QLatin1Char('\n'));
        last_tenth_ = -1;
        rate_start_done_ = -1;
        return;
    }
    if (rate_start_done_ < 0) {
        rate_start_done_ = done;
        rate_clock_.start();
    }
    if (!terminal_) {
        const int tenth = static_cast<int>(done * 10 / total);
        if (tenth != last_tenth_ || done == total) {
            if (tenth != last_tenth_) {
                _write(message + QLatin1Char('\n'));
            }
            last_tenth_ = tenth;
        }
        return;
    }
    // Redraw at most every 100 ms, and always at the end of the transfer.
    if (bar_open_ && done < total && redraw_clock_.isValid() && redraw_clock_.elapsed() < 100) {
        return;
    }
    redraw_clock_.start();
    std::optional<double> rate;
    const qint64 elapsed_ms = rate_clock_.elapsed();
    const qint64 moved = done - rate_start_done_;
    if (elapsed_ms > 200 && moved > 0) {
        rate = static_cast<double>(moved) * 1000.0 / static_cast<double>(elapsed_ms);
    }
    _write(QStringLiteral("\r") + bar_line(done, total, rate) + QStringLiteral("\x1b[K"));
    bar_open_ = true;
    if (done >= total) {
        finish();
    }
}

} // namespace orvanta::cli
