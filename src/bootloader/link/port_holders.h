#pragma once
// Who else has a serial port: the processes that hold it open (Linux: their file descriptors
// under /proc) and the UUCP-style lock file a serial program leaves beside it (LCK..ttyUSB0 in
// /var/lock or /run/lock, which Qt's serial port writes too). The texts for a port that is busy.
// The folders are parameters so that tests can hand in their own.

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace orvanta {

struct PortHolder {
    qint64 pid = 0;
    QString name; // the program's name (/proc/PID/comm); empty when not known
    bool operator==(const PortHolder&) const = default;
};

struct PortLock {
    QString path;
    std::optional<qint64> pid; // the process the file names, when it names one
    bool operator==(const PortLock&) const = default;
};

// The processes other than `self` with a descriptor open on `device` (the device it leads to,
// for a link), in PID order; for a pseudo-terminal, not those that hold /dev/ptmx (its far
// end). Empty where there is no /proc.
QList<PortHolder> port_holders(const QString& device,
                               const QString& proc_root = QStringLiteral("/proc"),
                               std::optional<qint64> self = std::nullopt);
// The folders serial programs keep lock files in.
QStringList lock_folders();
// "LCK..ttyUSB0" for /dev/ttyUSB0, "LCK..pts_3" for /dev/pts/3: the name below /dev with each
// '/' made '_'.
QString lock_file_name(const QString& device);
// The lock file of `device` (or of the device a link leads to) in the first of `folders` that
// holds one.
std::optional<PortLock> port_lock(const QString& device,
                                  const QStringList& folders = lock_folders());
// The program's name for `pid` from `proc_root`; empty when there is none.
QString process_name(qint64 pid, const QString& proc_root = QStringLiteral("/proc"));

// "PID 4242 (screen)", "PID 4242 (screen) and PID 4250 (minicom)"; the lock file's process
// where no holder was found ("PID 4242 (screen), by its lock file /run/lock/LCK..ttyUSB0").
// Empty when neither tells anything.
QString port_holders_text(const QList<PortHolder>& holders, const std::optional<PortLock>& lock,
                          const QString& proc_root = QStringLiteral("/proc"));
// The text for `port` when another program holds it: names that program when it is known. A
// lock file of `self` (this process when not given) is left out.
QString port_busy_text(const QString& port, const QList<PortHolder>& holders,
                       std::optional<PortLock> lock,
                       const QString& proc_root = QStringLiteral("/proc"),
                       std::optional<qint64> self = std::nullopt);
// A sentence to add to a connection failure on `port` when other programs have it open (they
// may take the chip's replies); empty when none does. Looks at this system.
QString port_holders_note(const QString& port);

} // namespace orvanta
