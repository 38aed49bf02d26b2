// Full backups and restores of a simulated flash through the core and the bootloader client,
// with the simulator's line-rate emulation on. Prints, per case and operation: wall time, the
// line-rate limit for the bytes that had to move, efficiency = limit / wall, the rate the
// transfer used, the tool's CPU time and the process's peak memory. Measures; asserts nothing.

#include "bootloader/bootloader_session.h"
#include "bootloader/connect/flasher_stub.h"
#include "bootloader/link/link_policy.h"
#include "core/backup_manager.h"
#include "core/flash_compare.h"
#include "core/link_store.h"
#include "core/partition_restore.h"

#include "esp32_sim.h"
#include "reference_path.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <QProcess>

#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <vector>

using namespace orvanta;

namespace {

struct Case {
    QString name;
    int turnaround_us;
    bool keep_baud; // the raise to 921600 is refused: the transfer runs at 115200
    bool rom_only;  // the stub is refused: the ROM's own commands do the work
};

double thread_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

QByteArray noise(qsizetype size, quint32 seed) {
    QByteArray out(size, '\0');
    QRandomGenerator g(seed);
    for (auto& c : out)
        c = char(g.bounded(256));
    return out;
}

struct Run {
    bool ok = false;
    QString error;
    double wall = 0;        // the whole operation
    double phase_wall = 0;  // the transfer phase (reads or writes) alone
    double cpu = 0;         // the calling thread: core + client
    std::uint32_t rate = 0; // the line rate during the transfer
    qint64 sent_bytes = 0;  // host -> chip during the operation
    QStringList phases;     // "seconds  message" of the reports that start or end a phase
};

bool show_phases = false;

// Times one core operation; the transfer phase runs from the first report whose text starts
// with `phase` to the last one.
template <typename F>
Run measure(sim::Esp32Simulator& simulator, const QString& phase, F&& operation) {
    Run run;
    std::optional<qint64> phase_start;
    qint64 phase_end = 0;
    QElapsedTimer timer;
    const auto before = simulator.stats();
    const double cpu0 = thread_cpu_seconds();
    timer.start();
    const ProgressCallback progress = [&](qint64 done, qint64 total, const QString& message) {
        if (message.startsWith(phase) && total > 0) {
            if (!phase_start) {
                phase_start = timer.nsecsElapsed();
                run.rate = simulator.stats().baud;
            }
            if (done == total)
                phase_end = timer.nsecsElapsed();
        }
        if (total == 0 && (message.contains("failed") || message.startsWith("Error")))
            run.error = message;
        if (done == 0 || done == total)
            run.phases.append(QStringLiteral("%1 s  %2")
                                  .arg(double(timer.nsecsElapsed()) / 1e9, 7, 'f', 3)
                                  .arg(message.left(60)));
    };
    run.ok = operation(progress);
    run.wall = double(timer.nsecsElapsed()) / 1e9;
    run.cpu = thread_cpu_seconds() - cpu0;
    if (phase_start)
        run.phase_wall = double(phase_end - *phase_start) / 1e9;
    run.sent_bytes = simulator.stats().bytes_from_host - before.bytes_from_host;
    return run;
}

// The stub image crosses the line at the connect rate before any flash byte can move.
double stub_upload_seconds(const Run& r, int connect_baud) {
    if (r.rate == 0)
        return 0;
    const auto image = find_stub_image(QStringLiteral("esp32"));
    return image ? double(image->text.bytes.size() + image->data.bytes.size()) * 10.0 / connect_baud
                 : 0;
}

// Whole operations count the flash bytes at the transfer rate plus the stub image at the
// connect rate; phases count the flash bytes alone.
void print_row(const char* what, const Run& r, qint64 moved_bytes, bool with_stub = false) {
    if (show_phases && !QByteArray(what).contains("phase"))
        for (const auto& line : r.phases)
            std::printf("      %s\n", qPrintable(line));
    if (!r.ok) {
        std::printf("  %-22s FAILED after %.1f s: %s\n", what, r.wall,
                    qPrintable(r.error.left(160)));
        return;
    }
    const double stub = with_stub ? stub_upload_seconds(r, 115200) : 0;
    const double limit = r.rate ? double(moved_bytes) * 10.0 / r.rate + stub : 0;
    const double wall =
        r.phase_wall > 0 && QByteArray(what).contains("phase") ? r.phase_wall : r.wall;
    std::printf("  %-22s wall %7.2f s  limit %7.2f s  efficiency %.3f  rate %6u  "
                "CPU %5.2f s (%4.1f%%)\n",
                what, wall, limit, limit / wall, r.rate, r.cpu, 100.0 * r.cpu / r.wall);
    if (stub > 0)
        std::printf(
            "  %-22s (limit = flash bytes at %u baud + %.2f s for the stub image at 115200)\n", "",
            r.rate, stub);
}

// Backs up a simulated 4 MiB flash with the command-line tool in its own process and reports
// that process's peak resident memory.
int cli_peak_rss(const QString& work_dir) {
    QProcess simulator;
    simulator.start(QStringLiteral(ORVANTA_SIM_PROGRAM), {"--seed", "3"});
    if (!simulator.waitForReadyRead(10000)) {
        std::fprintf(stderr, "the simulator program did not start\n");
        return 1;
    }
    const QByteArray port = simulator.readLine().trimmed();
    const QByteArray out = (work_dir + "/cli").toLocal8Bit();
    QDir().mkpath(QString::fromLocal8Bit(out));
    // The second backup finds the first one's set next to it and reads only what changed.
    for (const char* which : {"first", "second"}) {
        QElapsedTimer timer;
        timer.start();
        const pid_t pid = fork();
        if (pid == 0) {
            const char* cli = ORVANTA_CLI_PROGRAM;
            execl(cli, cli, "backup", "--port", port.constData(), "--output", out.constData(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        std::printf("\nCLI %s backup of a 4 MiB flash (no line-rate emulation): exit %d, %.1f s, "
                    "CPU %.2f s, peak RSS %ld KiB\n",
                    which, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                    double(timer.nsecsElapsed()) / 1e9,
                    double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                        double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
                    usage.ru_maxrss);
        QThread::sleep(1); // a new second: the second set gets a folder of its own
    }
    simulator.terminate();
    simulator.waitForFinished(5000);
    return 0;
}

// Firmware-like bytes: instruction words drawn, with a skew, from a small vocabulary, mixed with
// operand and literal bytes, and now and then a short sequence seen shortly before (the
// prologues, epilogues and call sequences that recur through compiled code). zlib takes it to
// about 0.6 of its size, as it does real ESP32 application images.
QByteArray code_like(qsizetype size, quint32 seed) {
    QRandomGenerator g(seed);
    std::vector<QByteArray> vocabulary(1024);
    for (auto& word : vocabulary) {
        word = QByteArray(3, '\0');
        for (auto& c : word)
            c = char(g.bounded(256));
    }
    QByteArray out;
    out.reserve(size + 64);
    while (out.size() < size) {
        const quint32 roll = g.bounded(100u);
        if (roll < 3 && out.size() > 4096) {
            const qsizetype length = 8 + g.bounded(32);
            const qsizetype back =
                length + g.bounded(std::min<qsizetype>(out.size(), 32768) - length);
            out.append(out.mid(out.size() - back, length));
        } else if (roll < 72) {
            // Low indexes are the common instructions.
            const quint32 a = g.bounded(1024u);
            const quint32 b = g.bounded(1024u);
            out.append(vocabulary[std::min(a, b)]);
        } else {
            out.append(char(g.bounded(256)));
        }
    }
    out.truncate(size);
    return out;
}

// The flash of a typical device: bootloader at 0x1000, partition table at 0x8000, NVS at 0x9000,
// a 1.5 MiB app at 0x10000, a little file-system data near the end, the rest erased.
QByteArray typical_flash(std::uint32_t size) {
    QByteArray f(qsizetype(size), char(0xFF));
    f.replace(0x1000, 0x6800, code_like(0x6800, 1));
    QByteArray table(0xC00, char(0xFF));
    table.replace(0, 0x120, noise(0x120, 2));
    f.replace(0x8000, table.size(), table);
    f.replace(0x9000, 0x1800, noise(0x1800, 3));
    f.replace(0x10000, 0x180000, code_like(0x180000, 4));
    f.replace(qsizetype(size) - 0x30000, 0x8000, noise(0x8000, 5));
    return f;
}

struct Typical {
    QString name;
    bool backup = false;
    QByteArray start;       // the device's flash before the operation
    double targets[2] = {}; // ratio to the reference path behind 921600 and 2 Mbaud bridges
    int reference_row = -1; // the row whose reference run this one is measured against
    double reference = 0;
    double fresh = 0;
    bool ok = true;
};

// A device holding `flash` behind the bridge profile `bridge`, at line rate with the chip's
// timings.
sim::SimConfig typical_device(const QString& bridge, const QByteArray& flash) {
    sim::SimConfig config;
    config.flash_size = std::uint32_t(flash.size());
    config.line_rate = true;
    config.chip_timings = true;
    config.use_bridge(*sim::bridge_profile(bridge));
    config.flash_content = flash;
    return config;
}

// The fastest rung of the rate ladder the bridge carries: the rate a user gives the reference
// client for it.
int bridge_rate(const sim::BridgeProfile& profile) {
    for (const int rate : LinkPolicy::RATE_LADDER)
        if (std::uint32_t(rate) <= profile.max_baud)
            return rate;
    return LinkPolicy::CONNECT_BAUD;
}

// The typical-device cases on one bridge profile: each operation by the reference path (see
// reference_path.h) and by the current one, in the same run, printed as ratios with the targets.
// A second backup reads everything again on the reference path, so the first backup's reference
// run is its baseline too. Returns false when an operation failed or an image or a flash did not
// end as it should.
bool typical_cases(const QString& bridge, const QString& work_dir, int transfer_rate) {
    const std::uint32_t size = 4 * 1024 * 1024;
    const auto profile = sim::bridge_profile(bridge);
    const int reference_baud = bridge_rate(*profile);
    const QByteArray typical = typical_flash(size);
    sim::Esp32Simulator simulator(typical_device(bridge, typical));
    simulator.start();
    const QString port = simulator.port_path();
    QByteArray failed_update = typical;
    failed_update.replace(0x50000, 0x100000, code_like(0x100000, 99));
    QByteArray nvs_changed = typical;
    nvs_changed.replace(0x9000, 0x4000, noise(0x4000, 31));
    const QVariantMap chip_info{{"mac_address", "24:0a:c4:12:34:56"},
                                {"flash_size", qint64(size)},
                                {"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                                {"crystal_freq", 40}};

    std::printf("\nbridge %s: highest rate %u baud, turnaround %.1f ms; chip timings on; "
                "reference path at %d baud\n",
                qPrintable(bridge), profile->max_baud, double(profile->turnaround.count()) / 1000,
                reference_baud);
    std::vector<Typical> rows = {
        {"Backup of the typical device (first backup)", true, typical, {0.48, 0.45}},
        {"Second backup of the same device, unchanged", true, typical, {0.10, 0.18}, 0},
        {"Second backup after one 16 KiB NVS change", true, nvs_changed, {0.12, 0.20}, 0},
        {"Restore onto the same device after a failed update", false, failed_update, {0.50, 0.45}},
        {"Restore onto a device holding other data", false, noise(size, 17), {0.80, 0.80}},
        {"Backup of 4 MiB of random data", true, noise(size, 23), {1.02, 1.02}},
    };
    const bool slow_bridge = profile->max_baud < 2000000;
    // Behind the FT2232H (5 Mbaud) the first backup's target is 0.60 of the reference path.
    if (bridge == "ft2232h")
        rows[0].targets[1] = 0.60;
    bool all_ok = true;
    const auto print_run = [](const char* path, const Typical& row, const Run& run) {
        std::printf("  %-9s %-52s %7.2f s  rate %7u  CPU %5.2f s (%4.1f%%)\n", path,
                    qPrintable(row.name), run.wall, run.rate, run.cpu,
                    100.0 * run.cpu / std::max(run.wall, 1e-9));
        if (!run.ok)
            std::printf("            FAILED: %s\n", qPrintable(run.error.left(160)));
        if (show_phases)
            for (const auto& line : run.phases)
                std::printf("      %s\n", qPrintable(line));
    };

    for (auto& row : rows) {
        if (row.reference_row >= 0)
            continue;
        simulator.set_flash(row.start);
        const QByteArray& expected = row.backup ? row.start : typical;
        const Run run = measure(simulator, "", [&](const ProgressCallback&) {
            bench::ReferenceResult r =
                row.backup ? bench::reference_backup(port, reference_baud, size)
                           : bench::reference_restore(port, reference_baud, typical);
            if (!r.ok)
                std::printf("            reference path failed: %s\n", qPrintable(r.error));
            return r.ok && (row.backup ? r.image == expected : simulator.flash() == expected);
        });
        row.reference = run.wall;
        row.ok = run.ok;
        print_run("reference", row, run);
    }

    QStringList rate_lines;
    LinkPolicy policy;
    // A pseudo-terminal has no USB id: the bridge's is handed in where the ladder depends on it
    // (the rungs above 3 Mbaud are only for the bridges that name them).
    if (bridge == "ft2232h")
        policy.bridge = UsbId{0x0403, 0x6010};
    if (transfer_rate > 0)
        policy.transfer_rates = {transfer_rate};
    policy.report = [&rate_lines](const QString& line) {
        rate_lines.append(line);
    };
    // As the programs do: the bridge's rates remembered from one operation to the next. The
    // first operation on a new bridge pays for the rungs it cannot carry once; it is timed on
    // its own here, and the rows are the operations that follow it.
    policy.memory = std::make_shared<LinkStore>(work_dir + "/links-" + bridge + ".txt");
    {
        simulator.set_flash(typical);
        const Run first = measure(simulator, "", [&](const ProgressCallback&) {
            auto session = session_factory(policy)(port, 3, LinkPolicy::CONNECT_BAUD);
            session = session->start_stub();
            const bool ok = session->capabilities().stub;
            session->close();
            return ok;
        });
        std::printf("  %-9s %-52s %7.2f s  rate %7u  (%s)\n", "new",
                    "First connection on this bridge (learns its rates)", first.wall, first.rate,
                    qPrintable(rate_lines.join(" | ")));
        rate_lines.clear();
    }
    BackupManager manager(work_dir + "/new-" + bridge, session_factory(policy));
    QString set_path;
    for (auto& row : rows) {
        if (row.reference_row >= 0) {
            row.reference = rows[std::size_t(row.reference_row)].reference;
            row.ok = rows[std::size_t(row.reference_row)].ok;
        }
        simulator.set_flash(row.start);
        const QByteArray& expected = row.backup ? row.start : typical;
        Run run;
        if (row.backup) {
            run = measure(simulator, "Reading flash", [&](const ProgressCallback& progress) {
                const BackupResult r = manager.backup_flash(port, chip_info, progress);
                if (!r.success)
                    return false;
                if (set_path.isEmpty())
                    set_path = r.backup_path;
                QFile f(r.backup_path);
                return f.open(QIODevice::ReadOnly) && f.readAll() == expected;
            });
        } else {
            run = measure(simulator, "Writing:", [&](const ProgressCallback& progress) {
                return manager.restore_flash(port, set_path, chip_info, progress) &&
                       simulator.flash() == expected;
            });
        }
        row.fresh = run.wall;
        row.ok = row.ok && run.ok;
        all_ok = all_ok && row.ok;
        print_run("new", row, run);
    }
    if (!rate_lines.isEmpty())
        std::printf("  %-9s rate lines: %s\n", "new", qPrintable(rate_lines.join(" | ")));
    std::printf("  %-52s %8s %8s %7s %7s\n", "ratio to the reference path", "ref s", "new s",
                "ratio", "target");
    for (const auto& r : rows) {
        const double ratio = r.ok && r.reference > 0 ? r.fresh / r.reference : 0;
        const double target = r.targets[slow_bridge ? 0 : 1];
        std::printf("  %-52s %8.2f %8.2f %7.3f %7.2f%s\n", qPrintable(r.name), r.reference, r.fresh,
                    ratio, target, r.ok ? (ratio <= target ? "  met" : "  not met") : "  FAILED");
    }
    const QByteArray app = typical.mid(0x10000, 0x180000);
    std::printf("  (the app compresses to %.2f of its size with zlib)\n",
                double(qCompress(app).size()) / double(app.size()));
    return all_ok;
}

// One 32-byte entry of an ESP-IDF partition table.
QByteArray table_entry(const char* name, std::uint8_t type, std::uint8_t subtype,
                       std::uint32_t offset, std::uint32_t length) {
    QByteArray e(32, '\0');
    e[0] = char(0xAA);
    e[1] = char(0x50);
    e[2] = char(type);
    e[3] = char(subtype);
    for (int i = 0; i < 4; ++i) {
        e[4 + i] = char((offset >> (8 * i)) & 0xFF);
        e[8 + i] = char((length >> (8 * i)) & 0xFF);
    }
    const QByteArray label(name);
    e.replace(12, label.size(), label);
    return e;
}

// A one-partition restore beside a whole restore of the same set, on one bridge profile with the
// chip's timings: the device of a failed update (its app partition rewritten) whose NVS changed
// since the backup. Only ota_0 is put back by the first; the second puts back everything.
bool partition_cases(const QString& bridge, const QString& work_dir) {
    const std::uint32_t size = 4 * 1024 * 1024;
    QByteArray set = typical_flash(size);
    QByteArray table;
    table += table_entry("nvs", 1, 2, 0x9000, 0x4000);
    table += table_entry("otadata", 1, 0, 0xD000, 0x2000);
    table += table_entry("phy_init", 1, 1, 0xF000, 0x1000);
    table += table_entry("ota_0", 0, 0x10, 0x10000, 0x180000);
    table += table_entry("ota_1", 0, 0x11, 0x190000, 0x180000);
    table += table_entry("spiffs", 1, 0x82, 0x310000, 0xF0000);
    QByteArray md5_entry(32, char(0xFF));
    md5_entry[0] = char(0xEB);
    md5_entry[1] = char(0xEB);
    md5_entry.replace(16, 16, QCryptographicHash::hash(table, QCryptographicHash::Md5));
    table += md5_entry;
    set.replace(0x8000, 0xC00, QByteArray(0xC00, char(0xFF)));
    set.replace(0x8000, table.size(), table);
    QByteArray device = set;
    device.replace(0x50000, 0x100000, code_like(0x100000, 99));
    device.replace(0x9000, 0x4000, noise(0x4000, 31));

    sim::Esp32Simulator simulator(typical_device(bridge, device));
    simulator.start();
    const QString port = simulator.port_path();
    const QVariantMap chip_info{{"mac_address", "24:0a:c4:12:34:56"},
                                {"flash_size", qint64(size)},
                                {"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                                {"crystal_freq", 40}};
    LinkPolicy policy;
    policy.memory = std::make_shared<LinkStore>(work_dir + "/links-part-" + bridge + ".txt");
    BackupManager manager(work_dir + "/part-" + bridge, session_factory(policy));
    const QString dir = work_dir + "/part-" + bridge + "/set";
    QDir().mkpath(dir);
    const QString image_path = dir + "/firmware_full.bin";
    {
        QFile f(image_path);
        f.open(QIODevice::WriteOnly);
        f.write(set);
    }
    manager._create_backup_info(
        dir + "/backup_info.txt", chip_info, image_path, set.size(),
        QString::fromLatin1(QCryptographicHash::hash(set, QCryptographicHash::Md5).toHex()), port);
    // The first connection on a new bridge learns its rates; it is not timed.
    {
        auto session = session_factory(policy)(port, 3, LinkPolicy::CONNECT_BAUD);
        session = session->start_stub();
        session->close();
    }
    std::printf("\nbridge %s: chip timings on; device of a failed update, NVS changed since the "
                "backup\n",
                qPrintable(bridge));
    QByteArray expected = device;
    expected.replace(0x10000, 0x180000, set.mid(0x10000, 0x180000));
    simulator.set_flash(device);
    const Run one = measure(simulator, "Writing", [&](const ProgressCallback& progress) {
        const PartitionRestoreResult r = restore_partitions(port, image_path, {"ota_0"}, chip_info,
                                                            progress, session_factory(policy));
        return r.success && simulator.flash() == expected;
    });
    std::printf("  %-44s %7.2f s  %lld bytes on the line%s\n", "restore --partition ota_0",
                one.wall, one.sent_bytes, one.ok ? "" : "  FAILED");
    QByteArray nvs_expected = device;
    nvs_expected.replace(0x9000, 0x4000, set.mid(0x9000, 0x4000));
    simulator.set_flash(device);
    const Run nvs = measure(simulator, "Writing", [&](const ProgressCallback& progress) {
        const PartitionRestoreResult r = restore_partitions(port, image_path, {"nvs"}, chip_info,
                                                            progress, session_factory(policy));
        return r.success && simulator.flash() == nvs_expected;
    });
    std::printf("  %-44s %7.2f s  %lld bytes on the line%s\n", "restore --partition nvs", nvs.wall,
                nvs.sent_bytes, nvs.ok ? "" : "  FAILED");
    simulator.set_flash(device);
    const Run whole = measure(simulator, "Writing:", [&](const ProgressCallback& progress) {
        return manager.restore_flash(port, image_path, chip_info, progress) &&
               simulator.flash() == set;
    });
    std::printf("  %-44s %7.2f s  %lld bytes on the line%s\n", "whole restore of the same set",
                whole.wall, whole.sent_bytes, whole.ok ? "" : "  FAILED");
    return one.ok && nvs.ok && whole.ok;
}

// compare of the typical device with its backup on one bridge profile, chip timings on: an
// identical device and one whose flash differs in one 4 KiB sector. The target is 5 s for 4 MB
// behind a 921600-baud bridge.
bool compare_cases(const QString& bridge, const QString& work_dir) {
    const std::uint32_t size = 4 * 1024 * 1024;
    const QByteArray typical = typical_flash(size);
    sim::Esp32Simulator simulator(typical_device(bridge, typical));
    simulator.start();
    const QString port = simulator.port_path();
    const QString set = work_dir + "/compare-" + bridge;
    QDir().mkpath(set);
    const QString image_path = set + "/firmware_full.bin";
    {
        QFile f(image_path);
        f.open(QIODevice::WriteOnly);
        f.write(typical);
    }
    BackupManager(set)._create_backup_info(
        set + "/backup_info.txt", {{"mac_address", "24:0a:c4:12:34:56"}}, image_path, size,
        QString::fromLatin1(QCryptographicHash::hash(typical, QCryptographicHash::Md5).toHex()),
        port);
    // As the CLI's compare: the digests are small, so the line stays at the connect rate.
    LinkPolicy policy;
    policy.transfer_rates = {LinkPolicy::CONNECT_BAUD};
    policy.report = [](const QString&) {
    };
    const FlashComparer comparer(session_factory(policy));
    std::printf("\nbridge %s: compare of a 4 MiB flash with its backup; chip timings on\n",
                qPrintable(bridge));
    bool ok = true;
    for (const bool changed : {false, true}) {
        QByteArray device = typical;
        if (changed)
            device[0x9100] = char(~device[0x9100]);
        simulator.set_flash(device);
        CompareResult result;
        const Run run = measure(simulator, "Comparing", [&](const ProgressCallback& progress) {
            result = comparer.compare_flash(port, image_path, progress);
            return result.success && result.identical == !changed;
        });
        ok = ok && run.ok;
        std::printf("  %-28s %s  wall %5.2f s  (digests %.2f s for %d digests)  rate %7u  "
                    "target 5 s%s\n",
                    changed ? "one 4 KiB sector differs" : "identical",
                    run.ok ? "ok    " : "FAILED", run.wall, run.phase_wall, result.digests,
                    run.rate, run.ok ? (run.wall <= 5.0 ? "  met" : "  not met") : "");
        if (show_phases)
            for (const auto& line : run.phases)
                std::printf("      %s\n", qPrintable(line));
    }
    return ok;
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Each line as it is printed, so that a run written to a log can be followed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QCommandLineParser p;
    p.setApplicationDescription("Backup and restore through the simulated chip at line rate");
    p.addHelpOption();
    p.addOption({"size-mib", "Flash size in MiB (default 4).", "n", "4"});
    p.addOption({"firmware-kib", "Data part of the typical image (default 1536).", "kib", "1536"});
    p.addOption({"case",
                 "fast (921600, 1 ms), ftdi (921600, 16 ms), slow (115200), rom; "
                 "repeatable (default: fast and ftdi).",
                 "name"});
    p.addOption({"skip-full-restore", "Leave out the restore that writes every block."});
    p.addOption({"phases", "Print when each phase of an operation began."});
    p.addOption({"cli", "Measure the command-line tool's peak memory during a backup instead."});
    p.addOption({"compare",
                 "compare of a typical 4 MiB device with its backup instead (identical, and one "
                 "sector changed), on these bridge profiles.",
                 "bridges"});
    p.addOption({"partitions",
                 "A one-partition restore beside a whole restore of the same set instead, on "
                 "these bridge profiles (comma-separated).",
                 "bridges"});
    p.addOption({"typical",
                 "The typical-device cases instead, as ratios to the reference path, on these "
                 "bridge profiles (default: cp2102,ch340).",
                 "bridges"});
    p.addOption({"transfer-rate",
                 "With --typical: the current path's line goes straight to this rate, as when the "
                 "rate that holds on the port is known beforehand.",
                 "baud"});
    p.process(app);
    show_phases = p.isSet("phases");
    QTemporaryDir work;
    if (p.isSet("cli"))
        return cli_peak_rss(work.path());
    if (p.isSet("compare")) {
        bool ok = true;
        for (const QString& bridge : p.value("compare").split(',', Qt::SkipEmptyParts)) {
            if (!sim::bridge_profile(bridge)) {
                std::fprintf(stderr, "no bridge profile %s\n", qPrintable(bridge));
                return 2;
            }
            ok = compare_cases(bridge, work.path()) && ok;
        }
        return ok ? 0 : 1;
    }
    if (p.isSet("partitions")) {
        bool ok = true;
        for (const QString& bridge : p.value("partitions").split(',', Qt::SkipEmptyParts)) {
            if (!sim::bridge_profile(bridge)) {
                std::fprintf(stderr, "no bridge profile %s\n", qPrintable(bridge));
                return 2;
            }
            ok = partition_cases(bridge, work.path()) && ok;
        }
        return ok ? 0 : 1;
    }
    if (p.isSet("typical")) {
        bool ok = true;
        for (const QString& bridge : p.value("typical").split(',', Qt::SkipEmptyParts)) {
            if (!sim::bridge_profile(bridge)) {
                std::fprintf(stderr, "no bridge profile %s\n", qPrintable(bridge));
                return 2;
            }
            ok = typical_cases(bridge, work.path(), p.value("transfer-rate").toInt()) && ok;
        }
        std::printf("\npeak RSS of this process (simulator included): %ld KiB\n", peak_rss_kib());
        return ok ? 0 : 1;
    }

    const std::uint32_t size = p.value("size-mib").toUInt() * 1024 * 1024;
    const std::uint32_t firmware =
        std::min<std::uint32_t>(size, p.value("firmware-kib").toUInt() * 1024);
    QStringList names = p.values("case");
    if (names.isEmpty())
        names = {"fast", "ftdi"};
    const QList<Case> all = {{"fast", 1000, false, false},
                             {"ftdi", 16000, false, false},
                             {"slow", 1000, true, false},
                             {"rom", 1000, false, true}};

    std::printf("flash %u bytes; typical image = %u bytes of data, the rest erased\n", size,
                firmware);
    for (const auto& c : all) {
        if (!names.contains(c.name))
            continue;
        sim::SimConfig config;
        config.flash_size = size;
        config.seed = 7;
        config.line_rate = true;
        config.turnaround = std::chrono::microseconds(c.turnaround_us);
        if (c.keep_baud)
            config.faults.refuse_baud = 921600;
        config.faults.refuse_stub = c.rom_only;
        sim::Esp32Simulator simulator(config);
        simulator.start();
        const QString port = simulator.port_path();
        const QByteArray original = simulator.flash();

        // These cases measure how close whole transfers come to the line: every block of a
        // restore is written, whatever the chip already holds (--typical measures the rest).
        LinkPolicy every_block;
        every_block.skip_unchanged = false;
        BackupManager manager(work.filePath(c.name), session_factory(every_block), every_block);
        QVariantMap chip_info{{"mac_address", "24:0a:c4:12:34:56"},
                              {"flash_size", qint64(size)},
                              {"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                              {"crystal_freq", 40}};
        std::printf("\ncase %s: turnaround %.1f ms%s%s\n", qPrintable(c.name),
                    c.turnaround_us / 1000.0, c.keep_baud ? ", baud raise refused" : "",
                    c.rom_only ? ", stub refused (ROM only)" : "");

        BackupResult backup;
        const Run b = measure(simulator, "Reading flash", [&](const ProgressCallback& progress) {
            backup = manager.backup_flash(port, chip_info, progress);
            if (!backup.success)
                return false;
            QFile f(backup.backup_path);
            return f.open(QIODevice::ReadOnly) && f.readAll() == original;
        });
        print_row("backup (whole)", b, size, !c.rom_only);
        print_row("backup read phase", b, size);

        if (backup.success && !p.isSet("skip-full-restore")) {
            const Run r = measure(simulator, "Writing:", [&](const ProgressCallback& progress) {
                return manager.restore_flash(port, backup.backup_path, chip_info, progress) &&
                       simulator.flash() == original;
            });
            print_row("restore (whole)", r, size, !c.rom_only);
            print_row("restore write phase", r, size);
        }

        // A typical image: firmware at the start, the rest erased. Written as its own backup
        // set so that the restore's checks pass.
        QByteArray image = noise(firmware, 11);
        image.append(QByteArray(qsizetype(size - firmware), '\xFF'));
        const QString set = work.filePath(c.name + "-typical");
        QDir().mkpath(set);
        const QString image_path = set + "/firmware_full.bin";
        {
            QFile f(image_path);
            f.open(QIODevice::WriteOnly);
            f.write(image);
        }
        manager._create_backup_info(
            set + "/backup_info.txt", chip_info, image_path, image.size(),
            QString::fromLatin1(QCryptographicHash::hash(image, QCryptographicHash::Md5).toHex()),
            port);
        const Run t = measure(simulator, "Writing:", [&](const ProgressCallback& progress) {
            return manager.restore_flash(port, image_path, chip_info, progress) &&
                   simulator.flash() == image;
        });
        // Only the firmware part had to cross the line.
        print_row("typical restore", t, firmware, !c.rom_only);
        if (t.ok)
            std::printf("  %-22s %lld bytes sent for a %u-byte image\n", "", t.sent_bytes, size);
    }
    std::printf("\npeak RSS of this process (simulator included): %ld KiB\n", peak_rss_kib());
    return 0;
}
