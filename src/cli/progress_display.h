#pragma once
// Shows the core's progress reports on standard error: a redrawn bar with rate and time left on
// a terminal, plain lines otherwise (one per phase and one per tenth of a transfer).

#include <QElapsedTimer>
#include <QString>

#include <optional>

namespace orvanta::cli {

class ProgressDisplay {
public:
    explicit ProgressDisplay(bool terminal);

    void report(qint64 done, qint64 total, const QString& message);
    // Ends a bar line that is still being redrawn.
    void finish();
    QString last_message() const { return last_message_; }

private:
    void _write(const QString& text);

    bool terminal_;
    bool bar_open_ = false;
    int last_tenth_ = -1;
    qint64 last_done_ = -1;
    qint64 rate_start_done_ = -1;
    QElapsedTimer rate_clock_;
    QElapsedTimer redraw_clock_;
    QString last_message_;
};

// "[#######-----...] 25.0%  1.0 MB / 4.0 MB  98.0 KB/s  0:31 left"; the rate and the time left
// only when a rate is known.
QString bar_line(qint64 done, qint64 total, std::optional<double> bytes_per_second);

// "1:05", "12:00", "1:00:00".
QString format_duration(qint64 seconds);

} // namespace orvanta::cli
