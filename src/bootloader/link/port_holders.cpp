#include "bootloader/link/port_holders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace orvanta {

namespace {

QString canonical(const QString& device) {
    const QString path = QFileInfo(device).canonicalFilePath();
    return path.isEmpty() ? device : path;
}

QString holder_text(const PortHolder& holder) {
    return holder.name.isEmpty() ? QStringLiteral("PID %1").arg(holder.pid)
                                 : QStringLiteral("PID %1 (%2)").arg(holder.pid).arg(holder.name);
}

} // namespace

QList<PortHolder> port_holders(const QString& device, const QString& proc_root,
                               std::optional<qint64> self) {
    const qint64 own = self.value_or(QCoreApplication::applicationPid());
    const QString target = canonical(device);
    const bool pseudo_terminal = target.startsWith(QLatin1String("/dev/pts/"));
    QList<PortHolder> holders;
    const QDir proc(proc_root);
    const QStringList entries = proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric || pid == own)
            continue;
        // A process of another user keeps its descriptors to itself unless we are root; it
        // is left out then.
        const QDir fds(proc.filePath(entry + QStringLiteral("/fd")));
        bool holds = false;
        bool owns_terminals = false;
        for (const QString& fd :
             fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot)) {
            const QString link = QFileInfo(fds.filePath(fd)).symLinkTarget();
            holds = holds || (!link.isEmpty() && (link == target || link == device));
            owns_terminals = owns_terminals || link == QLatin1String("/dev/ptmx");
        }
        // A pseudo-terminal's far end (the program that plays the device, or the terminal
        // window) holds its master and often the terminal itself: it is not another user of
        // the port.
        if (holds && !(pseudo_terminal && owns_terminals))
            holders.append({pid, process_name(pid, proc_root)});
    }
    std::sort(holders.begin(), holders.end(),
              [](const PortHolder& a, const PortHolder& b) { return a.pid < b.pid; });
    return holders;
}

QStringList lock_folders() {
    return {QStringLiteral("/var/lock"),       QStringLiteral("/run/lock"),
            QStringLiteral("/etc/locks"),      QStringLiteral("/var/spool/locks"),
            QStringLiteral("/var/spool/uucp"), QStringLiteral("/tmp"),
            QStringLiteral("/var/tmp"),        QStringLiteral("/var/lock/lockdev")};
}

QString lock_file_name(const QString& device) {
    QString name = device;
    if (name.startsWith(QLatin1String("/dev/")))
        name = name.mid(5);
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QStringLiteral("LCK..") + name;
}

std::optional<PortLock> port_lock(const QString& device, const QStringList& folders) {
    QStringList names{lock_file_name(device)};
    const QString target = canonical(device);
    if (target != device)
        names << lock_file_name(target);
    for (const QString& folder : folders) {
        for (const QString& name : names) {
            QFile file(QDir(folder).filePath(name));
            if (!file.exists())
                continue;
            PortLock lock{file.fileName(), std::nullopt};
            // The first line holds the PID: as text (Qt's lock files, "%10d\n" in the UUCP
            // style); some old programs wrote it as a binary int, which is not read here.
            if (file.open(QIODevice::ReadOnly)) {
                bool ok = false;
                const qint64 pid = QString::fromLatin1(file.readLine(32)).trimmed().toLongLong(&ok);
                if (ok && pid > 0)
                    lock.pid = pid;
            }
            return lock;
        }
    }
    return std::nullopt;
}

QString process_name(qint64 pid, const QString& proc_root) {
    QFile comm(QStringLiteral("%1/%2/comm").arg(proc_root).arg(pid));
    if (!comm.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(comm.readAll()).trimmed();
}

QString port_holders_text(const QList<PortHolder>& holders, const std::optional<PortLock>& lock,
                          const QString& proc_root) {
    QStringList parts;
    for (const PortHolder& holder : holders)
        parts << holder_text(holder);
    if (parts.isEmpty() && lock && lock->pid)
        parts << QStringLiteral("%1, by its lock file %2")
                     .arg(holder_text({*lock->pid, process_name(*lock->pid, proc_root)}),
                          lock->path);
    if (parts.size() <= 1)
        return parts.join(QString());
    const QString last = parts.takeLast();
    return parts.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
}

QString port_busy_text(const QString& port, const QList<PortHolder>& holders,
                       std::optional<PortLock> lock, const QString& proc_root,
                       std::optional<qint64> self) {
    // This program's own lock (a second open of a port it has open) names no other program.
    if (lock && lock->pid && *lock->pid == self.value_or(QCoreApplication::applicationPid()))
        lock.reset();
    const QString who = port_holders_text(holders, lock, proc_root);
    if (!who.isEmpty())
        return QStringLiteral("Serial port %1 is busy: %2 holds it. Close that program (a serial "
                              "monitor, another flashing tool) or end it (kill %3), then try "
                              "again")
            .arg(port, who)
            .arg(holders.isEmpty() ? *lock->pid : holders.first().pid);
    if (lock)
        return QStringLiteral("Serial port %1 is busy: the lock file %2 says another program "
                              "uses it. Close other programs using it (serial monitors, other "
                              "flashing tools); a lock file left by a program that has ended "
                              "can be removed. Then try again")
            .arg(port, lock->path);
    return QStringLiteral("Serial port %1 is busy: close other programs using it (serial "
                          "monitors, other flashing tools) and try again")
        .arg(port);
}

QString port_holders_note(const QString& port) {
#if defined(Q_OS_LINUX)
    const QList<PortHolder> holders = port_holders(port);
    if (holders.isEmpty())
        return {};
    return QStringLiteral(" %1 also has %2 open and may be taking the chip's replies: close it "
                          "and try again.")
        .arg(port_holders_text(holders, std::nullopt), port);
#else
    (void)port;
    return {};
#endif
}

} // namespace orvanta
