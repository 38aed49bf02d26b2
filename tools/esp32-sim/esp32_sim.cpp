#include "esp32_sim.h"

#include "chip_family.h"
#include "chip_model.h"
#include "slip_framer.h"

#include <QFile>

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

// <asm/termbits.h> (for termios2) and <termios.h> cannot share a translation unit, so the few
// termios calls this file needs go through the ioctls directly.

namespace orvanta::sim {

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

constexpr std::uint32_t RESET_BAUD = 115200;
constexpr double BAUD_TOLERANCE = 0.03; // a UART still frames bytes within about 3 %
constexpr std::size_t MAX_FRAME = 0x4000 + 0x400;
constexpr std::size_t RX_BUFFER = 4096; // a UART bridge's receive buffer, roughly

const char ROM_BANNER[] =
    "ets Jun  8 2016 00:22:57\r\n\r\nrst:0x1 (POWERON_RESET),boot:0x3 "
    "(DOWNLOAD_BOOT(UART0/UART1/SDIO_REI_REO_V2))\r\nwaiting for download\r\n";

// The flash boot of a classic ESP32 (the ROM's banner, the second-stage bootloader's segments,
// the start of an ESP-IDF application's log), as Espressif's boot-mode guide shows it.
const char ROM_FLASH_BOOT_TAIL[] =
    ",boot:0x13 (SPI_FAST_FLASH_BOOT)\r\nconfigsip: 0, SPIWP:0xee\r\n"
    "clk_drv:0x00,q_drv:0x00,d_drv:0x00,cs0_drv:0x00,hd_drv:0x00,wp_drv:0x00\r\n"
    "mode:DIO, clock div:2\r\nload:0x3fff0030,len:7104\r\nload:0x40078000,len:15576\r\n"
    "load:0x40080400,len:4\r\nentry 0x4008064c\r\n"
    "I (29) boot: ESP-IDF v5.1.2 2nd stage bootloader\r\n"
    "I (29) boot: compile time 10:15:07\r\n"
    "I (31) boot: Multicore bootloader\r\n"
    "I (230) boot: Loaded app from partition at offset 0x10000\r\n"
    "I (312) cpu_start: Pro cpu up.\r\n"
    "I (318) cpu_start: Pro cpu start user code\r\n";

QByteArray flash_boot_text(const char* reset) {
    return QByteArray("ets Jun  8 2016 00:22:57\r\n\r\nrst:") + reset + ROM_FLASH_BOOT_TAIL;
}

// The ESP-IDF brown-out handler's line; it restarts the CPU, which the ROM reports as a software
// CPU reset.
const char BROWNOUT_LINE[] = "\r\nBrownout detector was triggered\r\n\r\n";

void make_raw(int fd, std::uint32_t baud) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) {
        return;
    }
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CBAUD);
    t.c_cflag |= CS8 | BOTHER | CLOCAL | CREAD;
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ioctl(fd, TCSETS2, &t);
}

// The byte a UART makes of a byte sent at a rate it is not set to.
char garble(char c) {
    return char(std::uint8_t(c) * 0x3B + 0x5A);
}

std::runtime_error sys_error(const char* what) {
    return std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

} // namespace

struct Esp32Simulator::Impl {
    // From the host's open to the ROM's banner.
    static constexpr std::chrono::milliseconds BANNER_DELAY{200};

    struct TxItem {
        QByteArray wire;
        Clock::time_point not_before;
        std::optional<std::uint32_t> line_baud_after;
        bool boot_message = false; // sent at the reset rate, outside the faults and counts
    };

    explicit Impl(SimConfig c) : config(std::move(c)) {}

    SimConfig config;
    mutable std::mutex mutex; // flash, chip, faults, stats
    QByteArray flash;
    std::unique_ptr<ChipModel> chip;
    SimStats stats;
    SimFaults wire_faults;
    std::int64_t fault_base = 0;

    int master = -1;
    int slave_keep = -1; // keeps the slave side alive between host sessions
    int notify = -1;
    int wake = -1;
    QString slave_path;
    std::thread thread;
    std::atomic<bool> stopping{false};
    bool started = false;

    // Line state, owned by the simulator thread.
    SlipReader reader{MAX_FRAME};
    std::uint32_t line_baud = RESET_BAUD;
    // The ROM printed its boot message and the host has not read it yet.
    bool boot_message_pending = false;
    int host_opens = 0;
    bool hung_up = false;
    std::optional<Clock::time_point> hangup_at; // the hang-up fault fired; latest moment
    std::optional<Clock::time_point> hangup_fired;
    std::deque<TxItem> txq;
    bool tx_started = false;
    Clock::time_point tx_start;
    int tx_done = 0;   // bytes of the front item already generated
    QByteArray outbuf; // generated, not yet accepted by the pty
    Clock::time_point tx_free;
    // Bytes read from the pty that are still on their way down the line: byte i has arrived
    // at rxq_start + (i + 1) byte times. Reading ahead of the line, into a buffer the size of a
    // UART bridge's, keeps the kernel's pty throttling out of the timing.
    QByteArray rxq;
    Clock::time_point rxq_start;
    // When the last reply's final bytes were due, and how late this thread handed them over.
    Clock::time_point last_reply_due;
    Nanos last_reply_lateness{0};
    std::deque<std::pair<QByteArray, Clock::time_point>> frames;
    Clock::time_point busy_until;
    std::int64_t wire_pos = 0;

    // The BrownoutLoop board's next reset while the host listens.
    std::optional<Clock::time_point> next_boot_at;

    // A native port that went away on a reset comes back at this moment.
    std::optional<Clock::time_point> port_back_at;
    // A native port whose chip has reset goes away at this moment (SimConfig::port_drop_delay);
    // until then whatever the host sends is lost.
    std::optional<Clock::time_point> port_drop_at;

    void open_pty();
    void point_symlink();
    void drop_port();
    void restore_port();
    void run();
    void close_fds();

    Nanos byte_time() const {
        return config.line_rate ? Nanos(std::int64_t(1e10 / double(line_baud))) : Nanos(0);
    }
    std::uint32_t host_baud() const {
        termios2 t{};
        if (master < 0 || ioctl(master, TCGETS2, &t) != 0) {
            return 0;
        }
        return t.c_ospeed;
    }
    bool rates_match(std::uint32_t host) const { return rates_match(host, line_baud); }
    bool rates_match(std::uint32_t host, std::uint32_t chip_baud) const {
        if (config.bridge_max_baud != 0 && host > config.bridge_max_baud) {
            if (!config.bridge_clamps) {
                return false;
            }
            host = config.bridge_max_baud;
        }
        return host > 0 &&
               std::fabs(double(host) - double(chip_baud)) <= BAUD_TOLERANCE * chip_baud;
    }

    void board_reset();
    void handle_notify();
    void deliver_due(Clock::time_point now);
    void process_frames(Clock::time_point now);
    void queue_burst(Burst burst, Clock::time_point at);
    void pump_tx(Clock::time_point now);
    void read_input(Clock::time_point now);
    void hang_up();
    Clock::time_point next_wakeup() const;
};

// ---- setup -------------------------------------------------------------------------------------

void Esp32Simulator::Impl::open_pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0) {
        throw sys_error("posix_openpt");
    }
    if (grantpt(master) != 0 || unlockpt(master) != 0) {
        throw sys_error("unlockpt");
    }
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) {
        throw sys_error("ptsname");
    }
    slave_path = QString::fromLocal8Bit(name);
    slave_keep = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (slave_keep < 0) {
        throw sys_error("open pty slave");
    }
    make_raw(slave_keep, RESET_BAUD);
    // Opens and closes of the slave node are the host connecting and resetting the board;
    // polling the master for a hang-up would miss a quick close and reopen.
    notify = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notify < 0 || inotify_add_watch(notify, name, IN_OPEN | IN_CLOSE) < 0) {
        throw sys_error("inotify");
    }
    if (wake < 0) {
        wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    }
    if (wake < 0) {
        throw sys_error("eventfd");
    }
}

void Esp32Simulator::Impl::point_symlink() {
    if (config.symlink_path.isEmpty()) {
        return;
    }
    const QByteArray link = QFile::encodeName(config.symlink_path);
    struct stat st {};
    if (lstat(link.constData(), &st) == 0 && !S_ISLNK(st.st_mode)) {
        throw std::runtime_error("refusing to replace " + link.toStdString() +
                                 ": it exists and is not a symlink");
    }
    const QByteArray temp = link + ".new";
    ::unlink(temp.constData());
    if (symlink(QFile::encodeName(slave_path).constData(), temp.constData()) != 0 ||
        rename(temp.constData(), link.constData()) != 0) {
        throw sys_error("symlink");
    }
}

// The chip's own USB port goes with the reset: the device node disappears, and with it the
// host's open handle.
void Esp32Simulator::Impl::drop_port() {
    {
        std::lock_guard lock(mutex);
        for (int* fd : {&master, &slave_keep, &notify}) {
            if (*fd >= 0) {
                ::close(*fd);
                *fd = -1;
            }
        }
        stats.port_present = false;
        stats.host_connected = false;
        ++stats.port_drops;
    }
    if (!config.symlink_path.isEmpty()) {
        ::unlink(QFile::encodeName(config.symlink_path).constData());
    }
    host_opens = 0;
    txq.clear();
    outbuf.clear();
    rxq.clear();
    frames.clear();
    reader.reset();
    port_drop_at.reset();
    port_back_at = Clock::now() + config.port_gap;
}

void Esp32Simulator::Impl::restore_port() {
    port_back_at.reset();
    std::lock_guard lock(mutex);
    open_pty();
    point_symlink();
    stats.port_present = true;
}

void Esp32Simulator::Impl::close_fds() {
    for (int* fd : {&master, &slave_keep, &notify, &wake}) {
        if (*fd >= 0) {
            ::close(*fd);
            *fd = -1;
        }
    }
}

// ---- the line ----------------------------------------------------------------------------------

void Esp32Simulator::Impl::board_reset() {
    // Without reset wiring nothing reaches EN: the chip goes on as it was, and only the old
    // session's bytes die.
    if (config.reset_wiring) {
        {
            std::lock_guard lock(mutex);
            if (chip->forced_download()) {
                ++stats.forced_download_resets;
            }
            chip->board_reset();
            ++stats.resets;
        }
        line_baud = RESET_BAUD;
        boot_message_pending = config.boot_messages && config.boot == SimBoot::Download;
    }
    next_boot_at.reset();
    reader.reset();
    txq.clear();
    tx_started = false;
    outbuf.clear();
    rxq.clear();
    frames.clear();
    tx_free = rxq_start = busy_until = Clock::now();
    // Replies the old session did not read die with it. What the host has written and we have
    // not read yet stays: after a quick close and reopen it is the new session's first request.
    ioctl(slave_keep, TCFLSH, TCIFLUSH);
}

void Esp32Simulator::Impl::handle_notify() {
    alignas(inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(notify, buffer, sizeof buffer);
        if (n <= 0) {
            return;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            at += ssize_t(sizeof(inotify_event) + e->len);
            if (e->mask & IN_OPEN) {
                ++host_opens;
                std::lock_guard lock(mutex);
                stats.host_connected = true;
                if (host_opens == 1 && config.boot != SimBoot::Download && config.reset_wiring) {
                    // The open's reset boots the firmware, which prints at 115200.
                    const Clock::time_point at = Clock::now() + BANNER_DELAY;
                    txq.push_back({flash_boot_text("0x1 (POWERON_RESET)"), at, std::nullopt, true});
                    if (config.boot == SimBoot::BrownoutLoop) {
                        next_boot_at = at + config.boot_loop_period;
                    }
                } else if (host_opens == 1 && config.boot_banner) {
                    // The chip boots after the open's reset and prints its banner a little
                    // later; by then the host has set its line rate, so the banner arrives
                    // readable instead of racing the host's port set-up.
                    const Clock::time_point at = Clock::now() + BANNER_DELAY;
                    txq.push_back({QByteArray(ROM_BANNER), at, std::nullopt});
                }
            }
            if (e->mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
                host_opens = std::max(0, host_opens - 1);
                if (host_opens == 0) {
                    // The reset is counted before the close is seen: a host that waits for
                    // the close finds the reset in the counts.
                    board_reset();
                    {
                        std::lock_guard lock(mutex);
                        stats.host_connected = false;
                    }
                    if (config.link != SimLink::Bridge) {
                        if (config.port_drop_delay.count() <= 0) {
                            drop_port();
                            return;
                        }
                        if (!port_drop_at) {
                            port_drop_at = Clock::now() + config.port_drop_delay;
                        }
                    }
                }
            }
        }
    }
}

void Esp32Simulator::Impl::read_input(Clock::time_point now) {
    const std::size_t capacity = config.line_rate ? RX_BUFFER : 65536;
    if (std::size_t(rxq.size()) >= capacity) {
        return;
    }
    QByteArray data(int(capacity - std::size_t(rxq.size())), Qt::Uninitialized);
    const ssize_t n = ::read(master, data.data(), std::size_t(data.size()));
    if (n <= 0) {
        return;
    }
    data.truncate(int(n));
    const std::uint32_t host = host_baud();
    {
        std::lock_guard lock(mutex);
        if (chip->auto_bauding() && host > 0) {
            chip->lock_baud(host);
            line_baud = host;
        }
        stats.bytes_from_host += n;
        stats.wire_seconds_from_host += double(n) * 10.0 / double(line_baud);
    }
    if (!rates_match(host)) {
        for (char& c : data) {
            c = garble(c);
        }
        bool stub = false;
        {
            std::lock_guard lock(mutex);
            stub = chip->stub_running();
        }
        if (config.stub_answers_noise && stub && txq.empty()) {
            TxItem noise;
            noise.wire = slip_frame(QByteArray::fromHex("01ff0200c300"));
            noise.not_before = now;
            txq.push_back(std::move(noise));
        }
    }
    if (rxq.isEmpty()) {
        // The line was idle: these bytes started now - less the time this thread was late
        // with the last bytes of the reply the host was answering (that delay is ours, not
        // the host's), and never before that reply had fully arrived.
        rxq_start = std::max({rxq_start, now - last_reply_lateness, std::min(now, last_reply_due)});
        last_reply_lateness = Nanos(0);
    }
    rxq.append(data);
}

void Esp32Simulator::Impl::deliver_due(Clock::time_point now) {
    if (rxq.isEmpty()) {
        return;
    }
    const Nanos bt = byte_time();
    const int due = bt.count() == 0
                        ? int(rxq.size())
                        : int(std::min<std::int64_t>(
                              rxq.size(), std::max<std::int64_t>(0, (now - rxq_start) / bt)));
    if (due == 0) {
        return;
    }
    // Feed up to each END separately, so that every frame is stamped with the moment its
    // closing byte arrived.
    std::vector<QByteArray> got;
    for (int from = 0; from < due;) {
        const int end_at = rxq.indexOf(char(0xC0), from);
        const int to = end_at < 0 || end_at >= due ? due : end_at + 1;
        reader.feed(rxq.constData() + from, std::size_t(to - from), got);
        for (auto& f : got) {
            frames.emplace_back(std::move(f), rxq_start + bt * to);
        }
        got.clear();
        from = to;
    }
    rxq.remove(0, due);
    rxq_start += bt * due;
}

void Esp32Simulator::Impl::process_frames(Clock::time_point now) {
    if (config.boot != SimBoot::Download) {
        // A firmware that knows nothing of the loader's frames runs instead of the ROM loader.
        frames.clear();
        if (next_boot_at && now >= *next_boot_at) {
            TxItem boot;
            boot.wire = QByteArray(BROWNOUT_LINE) + flash_boot_text("0xc (SW_CPU_RESET)");
            boot.not_before = now;
            boot.boot_message = true;
            txq.push_back(std::move(boot));
            {
                std::lock_guard lock(mutex);
                ++stats.resets;
            }
            next_boot_at = now + config.boot_loop_period;
        }
        return;
    }
    while (!frames.empty() && now >= busy_until) {
        auto [frame, arrived] = std::move(frames.front());
        frames.pop_front();
        const Clock::time_point at = std::max(arrived, busy_until);
        Burst burst;
        {
            std::lock_guard lock(mutex);
            burst = chip->on_frame(frame);
            stats.commands = chip->commands();
            stats.syncs = chip->syncs();
            stats.stub_starts = chip->stub_starts();
            stats.stub_start_baud = chip->stub_started_at();
            stats.sectors_erased = chip->sectors_erased();
            stats.bytes_programmed = chip->bytes_programmed();
            stats.failed_writes = chip->failed_writes();
        }
        if (burst.firmware_reset) {
            {
                std::lock_guard lock(mutex);
                ++stats.firmware_starts;
            }
            board_reset();
            {
                std::lock_guard lock(mutex);
                chip->start_firmware();
            }
            if (config.link != SimLink::Bridge) {
                drop_port();
            }
            return;
        }
        if (burst.chip_reset) {
            {
                std::lock_guard lock(mutex);
                ++stats.watchdog_resets;
            }
            board_reset();
            if (config.link != SimLink::Bridge) {
                drop_port();
            }
            return;
        }
        busy_until = at + burst.work + burst.after;
        if (boot_message_pending && !burst.frames.empty()) {
            // Printed right after the reset; the host reads it ahead of the first answer.
            boot_message_pending = false;
            TxItem message;
            message.wire = QByteArray(ROM_BANNER);
            message.not_before = at;
            message.boot_message = true;
            txq.push_back(std::move(message));
        }
        queue_burst(std::move(burst), at);
    }
}

void Esp32Simulator::Impl::queue_burst(Burst burst, Clock::time_point at) {
    if (burst.frames.empty()) {
        return;
    }
    // The turnaround stands for the chip's and the USB bridge's latency on each answer.
    const Nanos turnaround = config.line_rate ? Nanos(config.turnaround) : Nanos(0);
    if (burst.last_frame_baud && burst.frames.size() > 1) {
        // The frames before the last at the rate in use, the last once the UART was moved.
        TxItem first;
        for (std::size_t i = 0; i + 1 < burst.frames.size(); ++i) {
            first.wire.append(slip_frame(burst.frames[i]));
        }
        first.not_before = at + burst.work + turnaround;
        first.line_baud_after = burst.last_frame_baud;
        txq.push_back(std::move(first));
        burst.frames.erase(burst.frames.begin(), burst.frames.end() - 1);
    } else if (burst.last_frame_baud) {
        burst.line_baud_after = burst.last_frame_baud;
    }
    TxItem item;
    if (burst.header_first && burst.frames.size() == 1 && burst.frames[0].size() > 8) {
        // The header now, the rest (data, status, closing END) once the work is done: a
        // gap inside one frame, which the host must wait out with the command's timeout.
        const QByteArray& f = burst.frames[0];
        QByteArray head = slip_frame(f.left(8));
        head.chop(1);
        txq.push_back({head, at + turnaround, std::nullopt});
        item.wire = slip_frame(f.mid(8)).mid(1);
    } else {
        for (const QByteArray& f : burst.frames) {
            item.wire.append(slip_frame(f));
        }
    }
    item.not_before = at + burst.work + turnaround;
    item.line_baud_after = burst.line_baud_after;
    txq.push_back(std::move(item));
    std::lock_guard lock(mutex);
    ++stats.replies;
}

void Esp32Simulator::Impl::hang_up() {
    hung_up = true;
    hangup_at.reset();
    hangup_fired.reset();
    std::lock_guard lock(mutex); // stats() reads the host's rate through the master
    ::close(master);
    master = -1;
    ::close(slave_keep);
    slave_keep = -1;
    // A pulled cable takes the device node with it; the freed pseudo-terminal number may soon
    // be another program's.
    if (!config.symlink_path.isEmpty()) {
        ::unlink(QFile::encodeName(config.symlink_path).constData());
    }
    stats.host_connected = false;
    txq.clear();
    outbuf.clear();
    rxq.clear();
    frames.clear();
}

void Esp32Simulator::Impl::pump_tx(Clock::time_point now) {
    for (;;) {
        if (!outbuf.isEmpty()) {
            const ssize_t n = ::write(master, outbuf.constData(), std::size_t(outbuf.size()));
            if (n > 0) {
                outbuf.remove(0, int(n));
            }
            if (!outbuf.isEmpty()) {
                return; // the host is not reading; POLLOUT brings us back
            }
        }
        if (txq.empty()) {
            return;
        }
        TxItem& item = txq.front();
        if (!tx_started) {
            tx_start = std::max(item.not_before, tx_free);
            tx_started = true;
            tx_done = 0;
        }
        if (now < tx_start) {
            return;
        }
        const Nanos bt = byte_time();
        int due = item.wire.size();
        if (bt.count() > 0) {
            // Byte k has fully arrived at the host k+1 byte times after the start.
            due = int(std::min<std::int64_t>(item.wire.size(), (now - tx_start) / bt));
        }
        if (due > tx_done && item.boot_message) {
            const bool garbled = !rates_match(host_baud(), RESET_BAUD);
            std::lock_guard lock(mutex);
            // A line gone silent or dead carries no boot message either.
            const SimFaults& f = wire_faults;
            const std::int64_t p = wire_pos - fault_base;
            const bool dead = (f.silent_after && p >= *f.silent_after) ||
                              (f.hangup_after && p >= *f.hangup_after);
            for (int i = tx_done; i < due && !dead; ++i) {
                outbuf.append(garbled ? garble(item.wire[i]) : item.wire[i]);
            }
            if (tx_done == 0 && !dead) {
                ++stats.boot_messages;
            }
            tx_done = due;
        }
        if (due > tx_done) {
            const std::uint32_t host = host_baud();
            const bool garbled = !rates_match(host);
            std::lock_guard lock(mutex);
            const SimFaults& f = wire_faults;
            for (int i = tx_done; i < due; ++i) {
                const std::int64_t p = wire_pos - fault_base;
                if (f.hangup_after && p >= *f.hangup_after) {
                    // Closing the master discards what the host has not read yet, so the
                    // line dies once the bytes before this one have been taken.
                    if (!hangup_at) {
                        hangup_fired = Clock::now();
                        hangup_at = *hangup_fired + std::chrono::milliseconds(500);
                    }
                    txq.clear();
                    tx_started = false;
                    return;
                }
                ++wire_pos;
                ++stats.bytes_to_host;
                stats.wire_seconds_to_host += 10.0 / double(line_baud);
                if ((f.silent_after && p >= *f.silent_after) ||
                    (f.drop_byte_at && p == *f.drop_byte_at)) {
                    continue;
                }
                char c = item.wire[i];
                if (f.flip_byte_at && p == *f.flip_byte_at) {
                    c = char(~c);
                }
                if (f.noisy_above && line_baud > *f.noisy_above && f.noise_period > 0 &&
                    p % f.noise_period == f.noise_period - 1) {
                    c = char(~c);
                }
                outbuf.append(garbled ? garble(c) : c);
            }
            tx_done = due;
        }
        if (tx_done < item.wire.size()) {
            if (!outbuf.isEmpty()) {
                continue; // hand over what is due, then wait for the next bytes
            }
            return;
        }
        tx_free = tx_start + bt * item.wire.size();
        last_reply_due = tx_free;
        last_reply_lateness = std::max(Nanos(0), std::chrono::duration_cast<Nanos>(now - tx_free));
        if (item.line_baud_after) {
            line_baud = *item.line_baud_after; // the switch happens once the reply is out
        }
        txq.pop_front();
        tx_started = false;
    }
}

Clock::time_point Esp32Simulator::Impl::next_wakeup() const {
    Clock::time_point next = Clock::time_point::max();
    if (!rxq.isEmpty()) {
        // The next frame end, or room in a full buffer, whichever comes first.
        const Nanos bt = byte_time();
        const int end_at = rxq.indexOf(char(0xC0));
        const int queued = int(rxq.size());
        int upto = end_at < 0 ? queued + 1 : end_at + 1;
        if (queued >= int(RX_BUFFER)) {
            upto = std::min(upto, queued / 2);
        }
        if (upto <= queued) {
            next = std::min(next, rxq_start + bt * upto);
        }
    }
    if (!frames.empty()) {
        next = std::min(next, busy_until);
    }
    if (next_boot_at) {
        next = std::min(next, *next_boot_at);
    }
    if (!txq.empty() && outbuf.isEmpty()) {
        if (!tx_started) {
            next = std::min(next, std::max(txq.front().not_before, tx_free));
        } else {
            // Bytes go out in slices of about two milliseconds, the first one small so that
            // a reply starts arriving right after its turnaround, as from a USB bridge.
            const Nanos bt = byte_time();
            const std::int64_t step = bt.count() == 0 ? 1
                                      : tx_done == 0
                                          ? 16
                                          : std::max<std::int64_t>(16, Nanos(2'000'000) / bt);
            const std::int64_t target =
                std::min<std::int64_t>(txq.front().wire.size(), tx_done + step);
            next = std::min(next, tx_start + bt * target);
        }
    }
    return next;
}

void Esp32Simulator::Impl::run() {
    // Bytes are due at exact moments; the default 50 us timer slack would show in every reply.
    prctl(PR_SET_TIMERSLACK, 1000UL);
    while (!stopping.load()) {
        Clock::time_point now = Clock::now();
        if (port_back_at) {
            if (now >= *port_back_at) {
                try {
                    restore_port();
                } catch (const std::exception&) {
                    port_back_at = now + config.port_gap; // try again
                }
            }
            if (port_back_at) {
                pollfd fd{wake, POLLIN, 0};
                const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    *port_back_at - Clock::now());
                ::poll(&fd, 1, int(std::max<std::int64_t>(1, wait.count())));
                if (fd.revents & POLLIN) {
                    std::uint64_t v = 0;
                    [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
                }
                continue;
            }
        }
        if (port_drop_at && now >= *port_drop_at) {
            drop_port();
            continue;
        }
        if (!hung_up && !port_drop_at) {
            deliver_due(now);
            process_frames(now);
            pump_tx(now);
            if (hangup_at) {
                int unread = 0;
                ioctl(slave_keep, TIOCINQ, &unread);
                // The pty hands bytes over from a kernel worker: give it a moment before
                // trusting an empty input queue on the host's side.
                const bool taken = outbuf.isEmpty() && unread == 0 &&
                                   now >= *hangup_fired + std::chrono::milliseconds(20);
                if (taken || now >= *hangup_at) {
                    hang_up();
                }
            }
        }

        pollfd fds[3];
        int count = 0;
        fds[count++] = {wake, POLLIN, 0};
        if (!hung_up) {
            fds[count++] = {notify, POLLIN, 0};
            short events = 0;
            if (rxq.size() < int(config.line_rate ? RX_BUFFER : 65536)) {
                events |= POLLIN;
            }
            if (!outbuf.isEmpty()) {
                events |= POLLOUT;
            }
            fds[count++] = {master, events, 0};
        }
        Clock::time_point next = hung_up ? Clock::time_point::max() : next_wakeup();
        if (port_drop_at) {
            next = std::min(next, *port_drop_at);
        }
        if (hangup_at && !hung_up) {
            next = std::min(next, Clock::now() + std::chrono::milliseconds(1));
        }
        timespec ts{};
        timespec* timeout = nullptr;
        if (next != Clock::time_point::max()) {
            const auto wait =
                std::max(Nanos(0), std::chrono::duration_cast<Nanos>(next - Clock::now()));
            ts.tv_sec = time_t(wait.count() / 1'000'000'000);
            ts.tv_nsec = long(wait.count() % 1'000'000'000);
            timeout = &ts;
        }
        const int ready = ppoll(fds, nfds_t(count), timeout, nullptr);
        {
            timespec cpu{};
            clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
            std::lock_guard lock(mutex);
            stats.cpu_time = std::chrono::microseconds(std::int64_t(cpu.tv_sec) * 1'000'000 +
                                                       cpu.tv_nsec / 1000);
        }
        if (ready < 0) {
            continue;
        }
        if (fds[0].revents & POLLIN) {
            std::uint64_t v = 0;
            [[maybe_unused]] auto r = ::read(wake, &v, sizeof v);
        }
        if (hung_up) {
            continue;
        }
        if (fds[1].revents & POLLIN) {
            handle_notify();
        }
        now = Clock::now();
        if (fds[2].revents & POLLIN) {
            if (port_drop_at) {
                // The chip is resetting: nothing it is sent arrives.
                char discard[4096];
                while (::read(master, discard, sizeof discard) > 0) {
                }
            } else {
                read_input(now);
            }
        }
    }
}

// ---- public face -------------------------------------------------------------------------------

Esp32Simulator::Esp32Simulator(SimConfig config)
    : impl_(std::make_unique<Impl>(std::move(config))) {}

Esp32Simulator::~Esp32Simulator() {
    stop();
}

void Esp32Simulator::start() {
    Impl& d = *impl_;
    if (d.started) {
        return;
    }
    SimConfig& c = d.config;
    if (c.flash_size == 0 || c.flash_size > 256u * 1024 * 1024) {
        throw std::invalid_argument("flash size must be between 1 byte and 256 MiB");
    }
    if (std::uint32_t(c.flash_content.size()) > c.flash_size) {
        throw std::invalid_argument("flash content is larger than the flash");
    }
    if (c.mac.size() != 6) {
        throw std::invalid_argument("the MAC address must have 6 bytes");
    }
    if (c.crystal_mhz <= 0) {
        throw std::invalid_argument("the crystal frequency must be positive");
    }
    if (c.link != SimLink::Bridge && c.symlink_path.isEmpty()) {
        throw std::invalid_argument("a native USB link needs a symlink path: the name the port "
                                    "comes back under after a reset");
    }
    if (c.jedec_id == 0) {
        std::uint32_t capacity = 0x10; // 64 KiB, the smallest code clients know
        while ((1ull << capacity) < c.flash_size) {
            ++capacity;
        }
        c.jedec_id = capacity << 16 | 0x40 << 8 | 0xEF;
    }
    d.flash = QByteArray(int(c.flash_size), char(0xFF));
    if (c.seed) {
        std::uint64_t s = *c.seed;
        char* p = d.flash.data();
        for (std::uint32_t i = 0; i < c.flash_size; i += 8) {
            // splitmix64: cheap, and the same content for the same seed everywhere
            std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            z ^= z >> 31;
            std::memcpy(p + i, &z, std::min<std::size_t>(8, c.flash_size - i));
        }
    }
    d.flash.replace(0, c.flash_content.size(), c.flash_content);
    d.chip = std::make_unique<ChipModel>(d.config, d.flash);
    if (c.stub_left_at) {
        d.chip->leave_in_stub(*c.stub_left_at);
        d.line_baud = *c.stub_left_at;
    }
    d.boot_message_pending = c.boot_messages && c.reset_wiring && !c.stub_left_at;
    d.wire_faults = c.faults;
    try {
        d.open_pty();
        d.point_symlink();
    } catch (...) {
        d.close_fds();
        throw;
    }
    d.stopping = false;
    d.started = true;
    d.thread = std::thread([&d] { d.run(); });
}

void Esp32Simulator::stop() {
    Impl& d = *impl_;
    if (!d.started) {
        return;
    }
    d.stopping = true;
    const std::uint64_t one = 1;
    [[maybe_unused]] auto w = ::write(d.wake, &one, sizeof one);
    d.thread.join();
    d.close_fds();
    d.started = false;
    if (!d.config.symlink_path.isEmpty()) {
        const QByteArray link = QFile::encodeName(d.config.symlink_path);
        char target[256] = {};
        const ssize_t n = readlink(link.constData(), target, sizeof target - 1);
        if (n > 0 && QString::fromLocal8Bit(target, int(n)) == d.slave_path) {
            ::unlink(link.constData());
        }
    }
}

QString Esp32Simulator::port_path() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->config.symlink_path.isEmpty() ? impl_->slave_path : impl_->config.symlink_path;
}

QByteArray Esp32Simulator::flash() const {
    std::lock_guard lock(impl_->mutex);
    QByteArray copy = impl_->flash;
    copy.detach();
    return copy;
}

void Esp32Simulator::set_flash(const QByteArray& content) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    if (d.flash.isEmpty()) {
        d.config.flash_content = content; // not started yet
        return;
    }
    if (content.size() > d.flash.size()) {
        throw std::invalid_argument("flash content is larger than the flash");
    }
    d.flash.fill(char(0xFF));
    d.flash.replace(0, content.size(), content);
}

void Esp32Simulator::set_faults(const SimFaults& faults) {
    std::lock_guard lock(impl_->mutex);
    Impl& d = *impl_;
    d.config.faults = faults;
    d.wire_faults = faults;
    d.fault_base = d.wire_pos;
    if (d.chip) {
        d.chip->arm_faults(faults);
    }
}

SimStats Esp32Simulator::stats() const {
    const Impl& d = *impl_;
    std::lock_guard lock(d.mutex);
    SimStats s = d.stats;
    if (d.chip) {
        s.baud = d.chip->baud();
        s.stub_running = d.chip->stub_running();
    }
    s.host_baud = d.host_baud();
    return s;
}

// ---- chip description --------------------------------------------------------------------------

namespace {

struct Revision {
    int major = 0;
    int minor = 0;
};

Revision revision_of(std::uint32_t w3, std::uint32_t w5, std::uint32_t apb) {
    const int c = int(((apb >> 31) & 1) << 2 | ((w5 >> 20) & 1) << 1 | ((w3 >> 15) & 1));
    const int major = c == 1 ? 1 : c == 3 ? 2 : c == 7 ? 3 : 0;
    return {major, int((w5 >> 24) & 3)};
}

QString package_name(std::uint32_t w3, int major) {
    const int pkg = int(((w3 >> 9) & 7) + (((w3 >> 2) & 1) << 3));
    const bool single = w3 & 1;
    switch (pkg) {
    case 0:
        return single ? "ESP32-S0WDQ6" : major == 3 ? "ESP32-D0WDQ6-V3" : "ESP32-D0WDQ6";
    case 1:
        return single ? "ESP32-S0WD" : major == 3 ? "ESP32-D0WD-V3" : "ESP32-D0WD";
    case 2:
        return "ESP32-D2WD";
    case 4:
        return "ESP32-U4WDH";
    case 5:
        return major == 3 ? "ESP32-PICO-V3" : "ESP32-PICO-D4";
    case 6:
        return "ESP32-PICO-V3-02";
    case 7:
        return "ESP32-D0WDR2-V3";
    default:
        return "Unknown ESP32";
    }
}

} // namespace

std::optional<BridgeProfile> bridge_profile(const QString& name) {
    using std::chrono::microseconds;
    // The highest standard rate each bridge carries, and the latency of one USB transfer
    // (about 1 ms on CP210x and CH34x, the 16 ms latency timer on FTDI parts).
    static const BridgeProfile profiles[] = {
        {QStringLiteral("cp2102"), 1'000'000, microseconds(1000), true},
        {QStringLiteral("cp2102n"), 3'000'000, microseconds(1000)},
        {QStringLiteral("ch340"), 2'000'000, microseconds(1000)},
        {QStringLiteral("ch9102"), 6'000'000, microseconds(1000)},
        {QStringLiteral("ft232r"), 3'000'000, microseconds(16000)},
        {QStringLiteral("ft232h"), 12'000'000, microseconds(16000)},
        // The FT2232H of Espressif's own programming board (ESP-Prog): hi-speed, 12 Mbaud.
        {QStringLiteral("ft2232h"), 12'000'000, microseconds(16000)},
        // A link that carries 460800 but not 921600: a long cable, an isolator, a clone bridge.
        {QStringLiteral("slow-link"), 460'800, microseconds(1000)},
    };
    for (const auto& p : profiles) {
        if (p.name == name.toLower()) {
            return p;
        }
    }
    return std::nullopt;
}

void SimConfig::use_bridge(const BridgeProfile& profile) {
    bridge_max_baud = profile.max_baud;
    bridge_clamps = profile.clamps;
    turnaround = profile.turnaround;
}

namespace {

QString esp32_description(const SimConfig& config) {
    const Revision r = revision_of(config.efuse_word3, config.efuse_word5, config.apb_ctl_date);
    return QString("%1 (revision v%2.%3)")
        .arg(package_name(config.efuse_word3, r.major))
        .arg(r.major)
        .arg(r.minor);
}

bool set_esp32_description(SimConfig& config, const QString& description) {
    QString name = description.trimmed();
    Revision wanted{-1, 0};
    const int paren = name.indexOf(" (revision v");
    if (paren >= 0) {
        const QString rev = name.mid(paren + 12).chopped(name.endsWith(')') ? 1 : 0);
        const QStringList parts = rev.split('.');
        bool ok_major = false;
        bool ok_minor = parts.size() == 2;
        wanted.major = parts.value(0).toInt(&ok_major);
        if (parts.size() == 2) {
            wanted.minor = parts[1].toInt(&ok_minor);
        }
        if (!ok_major || !ok_minor || !name.endsWith(')') || wanted.major < 0 || wanted.major > 3 ||
            wanted.minor < 0 || wanted.minor > 3) {
            return false;
        }
        name.truncate(paren);
    } else {
        wanted.major = name.endsWith("-V3") || name.startsWith("ESP32-PICO-V3") ? 3 : 1;
    }
    const int codes[] = {0, 1, 3, 7};
    for (int pkg = 0; pkg < 16; ++pkg) {
        for (int single = 0; single < 2; ++single) {
            SimConfig c = config;
            const int code = codes[wanted.major];
            c.efuse_word3 &= ~std::uint32_t(1 | 1 << 2 | 7 << 9 | 1 << 15);
            c.efuse_word3 |=
                std::uint32_t(single | ((pkg >> 3) & 1) << 2 | (pkg & 7) << 9 | (code & 1) << 15);
            c.efuse_word5 &= ~std::uint32_t(1 << 20 | 3 << 24);
            c.efuse_word5 |= std::uint32_t(((code >> 1) & 1) << 20 | wanted.minor << 24);
            c.apb_ctl_date = (c.apb_ctl_date & 0x7FFFFFFF) | std::uint32_t((code >> 2) & 1) << 31;
            if (esp32_description(c) ==
                QString("%1 (revision v%2.%3)").arg(name).arg(wanted.major).arg(wanted.minor)) {
                config = c;
                return true;
            }
        }
    }
    return false;
}

// The later families' part names by package code, and where their eFuse keeps package and
// revision (BLOCK1 words 3 to 5).
struct Part {
    SimFamily family;
    const char* name;
    int package; // the S2: embedded flash + 100 x embedded PSRAM
};
constexpr Part PARTS[] = {
    {SimFamily::Esp32S2, "ESP32-S2", 0},
    {SimFamily::Esp32S2, "ESP32-S2FH2", 1},
    {SimFamily::Esp32S2, "ESP32-S2FH4", 2},
    {SimFamily::Esp32S2, "ESP32-S2R2", 100},
    {SimFamily::Esp32S2, "ESP32-S2FNR2", 102},
    {SimFamily::Esp32S3, "ESP32-S3 (QFN56)", 0},
    {SimFamily::Esp32S3, "ESP32-S3-PICO-1 (LGA56)", 1},
    {SimFamily::Esp32C3, "ESP32-C3 (QFN32)", 0},
    {SimFamily::Esp32C3, "ESP8685 (QFN28)", 1},
    {SimFamily::Esp32C3, "ESP32-C3 AZ (QFN32)", 2},
    {SimFamily::Esp32C3, "ESP8686 (QFN24)", 3},
    {SimFamily::Esp32C6, "ESP32-C6 (QFN40)", 0},
    // Package 1 with its embedded flash code (1: 4 MB, 2: 8 MB) in the bits above.
    {SimFamily::Esp32C6, "ESP32-C6FH4 (QFN32)", 1 | 1 << 4},
    {SimFamily::Esp32C6, "ESP32-C6FH8 (QFN32)", 1 | 2 << 4},
};

struct Fields {
    int package = 0;
    int major = 0;
    int minor = 0;
};

Fields fields_of(const SimConfig& c) {
    const std::uint32_t w3 = c.block1_word3, w4 = c.block1_word4, w5 = c.block1_word5;
    switch (c.family) {
    case SimFamily::Esp32S2:
        return {int(((w3 >> 21) & 0xF) + 100 * ((w3 >> 28) & 0xF)), int((w3 >> 18) & 3),
                int(((w3 >> 20) & 1) << 3 | ((w4 >> 4) & 7))};
    case SimFamily::Esp32C6:
        return {int(((w3 >> 24) & 7) | (w4 & 7) << 4), int((w3 >> 22) & 3), int((w3 >> 18) & 0xF)};
    default: // S3 and C3
        return {int((w3 >> 21) & 7), int((w5 >> 24) & 3),
                int(((w5 >> 23) & 1) << 3 | ((w3 >> 18) & 7))};
    }
}

void set_fields(SimConfig& c, const Fields& f) {
    switch (c.family) {
    case SimFamily::Esp32S2:
        c.block1_word3 = std::uint32_t((f.package % 100) << 21 | (f.package / 100) << 28 |
                                       f.major << 18 | ((f.minor >> 3) & 1) << 20);
        c.block1_word4 = std::uint32_t((f.minor & 7) << 4);
        c.block1_word5 = 0;
        break;
    case SimFamily::Esp32C6:
        c.block1_word3 = std::uint32_t((f.package & 7) << 24 | f.major << 22 | f.minor << 18);
        c.block1_word4 = std::uint32_t((f.package >> 4) & 7);
        c.block1_word5 = 0;
        break;
    default:
        c.block1_word3 = std::uint32_t(f.package << 21 | (f.minor & 7) << 18);
        c.block1_word4 = 0;
        c.block1_word5 = std::uint32_t(((f.minor >> 3) & 1) << 23 | f.major << 24);
        break;
    }
}

QString family_prefix(SimFamily family) {
    switch (family) {
    case SimFamily::Esp32S2:
        return "ESP32-S2";
    case SimFamily::Esp32S3:
        return "ESP32-S3";
    case SimFamily::Esp32C3:
        return "ESP32-C3";
    default:
        return "ESP32-C6";
    }
}

} // namespace

std::optional<SimUsbId> usb_id(const SimConfig& config) {
    switch (config.link) {
    case SimLink::UsbSerialJtag:
        return SimUsbId{0x303A, 0x1001};
    case SimLink::UsbOtg:
        return SimUsbId{0x303A, std::uint16_t(traits(config.family).chip_id)};
    case SimLink::Bridge:
        break;
    }
    return std::nullopt;
}

QString chip_description(const SimConfig& config) {
    if (config.family == SimFamily::Esp32) {
        return esp32_description(config);
    }
    const Fields f = fields_of(config);
    QString name = "unknown " + family_prefix(config.family);
    for (const Part& p : PARTS) {
        if (p.family == config.family && p.package == f.package) {
            name = p.name;
        }
    }
    return QString("%1 (revision v%2.%3)").arg(name).arg(f.major).arg(f.minor);
}

bool set_chip_description(SimConfig& config, const QString& description) {
    QString name = description.trimmed();
    Fields wanted;
    const int paren = name.indexOf(" (revision v");
    if (paren >= 0) {
        const QStringList parts = name.mid(paren + 12).chopped(1).split('.');
        bool ok_major = false;
        bool ok_minor = false;
        wanted.major = parts.value(0).toInt(&ok_major);
        wanted.minor = parts.value(1).toInt(&ok_minor);
        if (parts.size() != 2 || !ok_major || !ok_minor || !name.endsWith(')') ||
            wanted.major < 0 || wanted.major > 3 || wanted.minor < 0 || wanted.minor > 15) {
            return set_esp32_description(config, description);
        }
        name.truncate(paren);
    }
    for (const Part& p : PARTS) {
        if (name == p.name) {
            SimConfig c = config;
            c.family = p.family;
            wanted.package = p.package;
            set_fields(c, wanted);
            config = c;
            return true;
        }
    }
    SimConfig c = config;
    c.family = SimFamily::Esp32;
    if (!set_esp32_description(c, description)) {
        return false;
    }
    config = c;
    return true;
}

} // namespace orvanta::sim
