// Backs up and then restores 1, 2, 4 and 8 simulated devices at once with the command-line
// tool (backup --port ... and restore --port ... --latest), each simulator a program of its
// own with its line-rate emulation on, and prints for each count the tool's wall time against
// one device's, its CPU time per device and its peak memory (getrusage of the tool's process),
// with the targets: wall time for N devices at most 1.3 times one device's, CPU below 15 % of
// one core per device, peak RSS below 16 MB + 8 MB per device. Measures; asserts nothing.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Run {
    int exit_code = -1;
    double wall = 0;   // seconds
    double cpu = 0;    // user + system seconds of the tool's process
    long peak_kib = 0; // its peak resident memory
};

// The simulators of one run, each a program of its own.
class Simulators {
public:
    Simulators(int count, const QString& bridge, int size_mib, int seed) {
        for (int i = 1; i <= count; ++i) {
            auto process = std::make_unique<QProcess>();
            process->setProcessChannelMode(QProcess::SeparateChannels);
            QStringList args{"--line-rate",
                             "--flash-size",
                             QString("%1M").arg(size_mib),
                             "--seed",
                             QString::number(seed + i),
                             "--mac",
                             QString("24:0a:c4:00:00:%1").arg(i, 2, 16, QChar('0'))};
            if (!bridge.isEmpty())
                args << "--bridge" << bridge;
            process->start(QStringLiteral(ORVANTA_SIM_PROGRAM), args);
            if (!process->waitForReadyRead(10000)) {
                std::fprintf(stderr, "simulator %d did not start\n", i);
                continue;
            }
            ports_ << QString::fromLocal8Bit(process->readLine().trimmed());
            processes_.push_back(std::move(process));
        }
    }
    ~Simulators() {
        for (auto& process : processes_) {
            process->terminate();
            process->waitForFinished(5000);
        }
    }
    QStringList ports() const { return ports_; }

private:
    std::vector<std::unique_ptr<QProcess>> processes_;
    QStringList ports_;
};

// Runs the tool with `args` in its own process, its home in `home`, with nothing on standard
// input and its outputs discarded.
Run run_cli(const QStringList& args, const QString& home) {
    std::vector<QByteArray> words{QByteArray(ORVANTA_CLI_PROGRAM)};
    for (const QString& arg : args)
        words.push_back(arg.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const QByteArray home_bytes = home.toLocal8Bit();
    const QByteArray state = (home + "/state").toLocal8Bit();
    QElapsedTimer timer;
    timer.start();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home_bytes.constData(), 1);
        setenv("XDG_STATE_HOME", state.constData(), 1);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Run run;
    run.wall = double(timer.nsecsElapsed()) / 1e9;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
              double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.peak_kib = usage.ru_maxrss;
    return run;
}

void print_row(const char* what, int devices, const Run& run, double one_wall) {
    const double ratio = one_wall > 0 ? run.wall / one_wall : 0;
    const double cpu_per_device = 100.0 * run.cpu / run.wall / devices;
    const long rss_limit_kib = (16 + 8L * devices) * 1024;
    std::printf("%-8s %2d  exit %d  wall %7.2f s  x%.2f %-4s  CPU %6.2f s  %5.2f%%/device %-4s  "
                "peak RSS %6ld KiB (limit %6ld) %s\n",
                what, devices, run.exit_code, run.wall, ratio, ratio <= 1.3 ? "ok" : "OVER",
                run.cpu, cpu_per_device, cpu_per_device < 15.0 ? "ok" : "OVER", run.peak_kib,
                rss_limit_kib, run.peak_kib < rss_limit_kib ? "ok" : "OVER");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser p;
    p.setApplicationDescription("The command-line tool on several simulated devices at once");
    p.addHelpOption();
    p.addOption({"size-mib", "Flash size of each device in MiB (default 1).", "n", "1"});
    p.addOption({"bridge",
                 "The simulators' USB bridge profile (default cp2102: 921600 baud, 1 ms); "
                 "\"none\" for a line that carries any rate.",
                 "name", "cp2102"});
    p.addOption({"devices", "Comma-separated device counts (default 1,2,4,8).", "list", "1,2,4,8"});
    p.process(app);
    const int size_mib = p.value("size-mib").toInt();
    const QString bridge = p.value("bridge") == "none" ? QString() : p.value("bridge");
    std::vector<int> counts;
    for (const QString& count : p.value("devices").split(',', Qt::SkipEmptyParts))
        counts.push_back(count.toInt());

    std::printf("fleet: %d MiB flash per device, bridge %s, line-rate emulation on\n", size_mib,
                bridge.isEmpty() ? "none" : qPrintable(bridge));
    std::printf("targets: wall <= 1.3 x one device's, CPU < 15%% of one core per device, "
                "peak RSS < 16 MB + 8 MB per device\n\n");
    double one_backup = 0;
    double one_restore = 0;
    for (const int count : counts) {
        QTemporaryDir home;
        const QString root = home.filePath("backups");
        QDir().mkpath(root);
        QStringList ports_args;
        Run backup;
        {
            const Simulators sims(count, bridge, size_mib, 0);
            for (const QString& port : sims.ports())
                ports_args << "--port" << port;
            backup = run_cli(QStringList{"backup"} + ports_args + QStringList{"--output", root},
                             home.path());
        }
        if (count == 1 || one_backup == 0)
            one_backup = backup.wall;
        print_row("backup", count, backup, one_backup);
        // The same devices (same MACs) holding other data: each gets its own set back.
        Run restore;
        {
            const Simulators sims(count, bridge, size_mib, 100);
            ports_args.clear();
            for (const QString& port : sims.ports())
                ports_args << "--port" << port;
            restore = run_cli(QStringList{"restore"} + ports_args +
                                  QStringList{"--latest", "--yes", "--output", root},
                              home.path());
        }
        if (count == 1 || one_restore == 0)
            one_restore = restore.wall;
        print_row("restore", count, restore, one_restore);
    }
    return 0;
}
