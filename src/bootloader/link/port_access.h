#pragma once
// What to tell a user who may not open a serial port. On Linux the package's udev rule gives
// the user at the desk the ports of known boards (uaccess); without the rule, the group that
// owns the port (usually dialout) does.

#include <QString>
#include <QStringList>

#include <optional>

namespace orvanta {

// Where the rule may be: where this build installs it, then the folders udev reads rules from.
QStringList udev_rule_paths();
// The first of `candidates` that exists, or nothing.
std::optional<QString> installed_udev_rule(const QStringList& candidates = udev_rule_paths());
// The text for `port` when opening it was refused for lack of permission: it names the
// installed rule, or the group that owns the port when there is none: `group` where it is a
// serial group other than dialout (uucp on Arch Linux), else dialout.
QString port_permission_text(const QString& port, const std::optional<QString>& installed_rule,
                             const QString& group = {});

} // namespace orvanta
