#pragma once
// The progress of several devices at once on standard error. Every text is a whole line with
// its device's port in front ("[/dev/ttyUSB0] Connecting to device..."); on a terminal, one
// line per device (port, MAC once known, phase, percent, rate) stays below them and is redrawn
// in place. Otherwise a transfer shows one line per tenth, as for one device. Thread-safe: every
// write happens under one lock, as one whole block, so no two lines ever mix.

#include <QElapsedTimer>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace orvanta::cli {

class FleetProgress {
public:
    // `foreign_writes`, when given, counts the texts written to standard error behind the
    // display's back (the signal handler's): after one, the lines are drawn afresh below it.
    FleetProgress(const QStringList& ports, bool terminal,
                  std::function<int()> foreign_writes = {});
    ~FleetProgress();
    FleetProgress(const FleetProgress&) = delete;
    FleetProgress& operator=(const FleetProgress&) = delete;

    // Any thread. `device` indexes the ports given to the constructor.
    void set_mac(int device, const QString& mac);
    // The phase word of the device's line ("connecting", "reading", "done").
    void set_phase(int device, const QString& phase);
    // A progress report of the core for `device` (see ProgressCallback).
    void report(int device, qint64 done, qint64 total, const QString& message);
    // Lines about one device (a multi-line text gets its port in front of each line), or, with
    // a negative `device`, about all of them (no prefix).
    void note(int device, const QString& text);
    // Something else was written below the devices' lines (an answer typed at a question):
    // they are drawn afresh below it.
    void restart_below();
    // Draws the devices' lines once more, as they ended; nothing is redrawn after this.
    void finish();

    // "[port] " in front of each line of `text`.
    static QString prefixed(const QString& port, const QString& text);

    struct Line {
        QString port;
        QString mac;
        QString phase;
        qint64 done = 0;
        qint64 total = 0;
        bool transfer = false; // done / total describe a transfer under way
        std::optional<double> bytes_per_second;
    };
    // A device's line on a terminal, cut to `width` characters: "/dev/ttyUSB0  24:0a:c4:12:
    // 34:56  reading   42.0%  1.0 MB / 4.0 MB  88.2 KB/s"; `port_width` pads the port.
    static QString device_line(const Line& line, int port_width, int width);

private:
    struct State {
        Line line;
        qint64 last_done = -1;
        int last_tenth = -1;
        qint64 rate_start_done = -1;
        QElapsedTimer rate_clock;
    };

    // Under mutex_: writes `text` (whole lines) above the devices' lines, then redraws them.
    void _write_lines(const QString& text);
    void _redraw(bool force);
    QString _block() const;

    bool terminal_;
    std::function<int()> foreign_writes_;
    int port_width_ = 0;
    std::vector<State> devices_;
    std::mutex mutex_;
    int drawn_lines_ = 0;  // how many device lines stand below the cursor's line, to redraw
    int foreign_seen_ = 0; // foreign_writes_ when they were drawn
    bool finished_ = false;
    QElapsedTimer redraw_clock_;
};

} // namespace orvanta::cli
