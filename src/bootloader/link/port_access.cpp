#include "bootloader/link/port_access.h"

#include <QDir>
#include <QFileInfo>

namespace orvanta {

QStringList udev_rule_paths() {
    const QString name = QStringLiteral(ORVANTA_UDEV_RULE_NAME);
    QStringList paths{QStringLiteral(ORVANTA_UDEV_RULE_INSTALLED)};
    for (const char* folder : {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/lib/udev/rules.d",
                               "/lib/udev/rules.d", "/usr/local/lib/udev/rules.d"}) {
        const QString path = QDir(QString::fromLatin1(folder)).filePath(name);
        if (!paths.contains(path)) {
            paths << path;
        }
    }
    return paths;
}

std::optional<QString> installed_udev_rule(const QStringList& candidates) {
    for (const QString& path : candidates) {
        if (QFileInfo(path).isFile()) {
            return path;
        }
    }
    return std::nullopt;
}

QString port_permission_text(const QString& port, const std::optional<QString>& installed_rule,
                             const QString& group) {
#if defined(Q_OS_LINUX)
    // The group a user joins is the port's own; root and tty are no groups to join.
    if (!group.isEmpty() && group != QLatin1String("dialout") && group != QLatin1String("root") &&
        group != QLatin1String("tty")) {
        return QStringLiteral("No permission to open serial port %1: add your user to the group "
                              "that owns it (%2: sudo usermod -aG %2 $USER), then log out and in "
                              "again%3")
            .arg(port, group,
                 installed_rule ? QStringLiteral("; the udev rule %1 is installed but did not "
                                                 "open it to you")
                                      .arg(*installed_rule)
                                : QString());
    }
    if (installed_rule) {
        // The rule grants access when the device appears, to the user at the machine's seat:
        // a board plugged in before the rule was installed, an unknown bridge or a remote login
        // are left out.
        return QStringLiteral("No permission to open serial port %1, although the udev rule %2 "
                              "is installed: it opens the ports of known ESP32 boards to the "
                              "user at the desk. Unplug the board and plug it in again; if that "
                              "does not help (another USB bridge, or a remote login), add your "
                              "user to the group that owns the port (usually dialout: sudo "
                              "usermod -aG dialout $USER), then log out and in again")
            .arg(port, *installed_rule);
    }
    return QStringLiteral("No permission to open serial port %1: add your user to the group "
                          "that owns it (usually dialout: sudo usermod -aG dialout $USER), "
                          "then log out and in again")
        .arg(port);
#else
    (void)installed_rule;
    (void)group;
    return QStringLiteral("No permission to open serial port %1: allow this program to use "
                          "the port, then try again")
        .arg(port);
#endif
}

} // namespace orvanta
