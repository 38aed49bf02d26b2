#include "cli/console.h"

#include "cli/json_output.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <cstdio>
#include <iostream>
#include <string>

namespace orvanta::cli {

void out(const QString& text) {
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stdout);
    std::fflush(stdout);
}

void err(const QString& text) {
    std::fflush(stdout);
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

LinkPolicy cli_policy() {
    LinkPolicy policy;
    policy.report = err;
    return policy;
}

// Reads the device's facts as the window does before any backup or restore.
std::optional<ChipInfo> read_device(DeviceManager& devices, const QString& port) {
    err(QStringLiteral("Reading device info on %1...").arg(port));
    const std::optional<ChipInfo> info = devices.get_chip_info(port);
    cli::json_device(port, info);
    if (!info) {
        err(read_device_failure(devices, port));
    }
    return info;
}

QString read_device_failure(const DeviceManager& devices, const QString& port) {
    if (devices.last_failure_may_be_the_port()) {
        return QStringLiteral("Failed to read device info on %1: check the port, the cable, and "
                              "that no other program uses the port.")
            .arg(port);
    }
    // The client's reason, said before, is the whole story: the port is not at fault.
    return QStringLiteral("Failed to read device info on %1.").arg(port);
}

// `argument` as one word of a shell command line, quoted only when it must be.
QString shell_word(const QString& argument) {
#ifdef Q_OS_WIN
    if (!argument.isEmpty() &&
        !argument.contains(QRegularExpression(QStringLiteral("[\\s\"&|<>^%]")))) {
        return argument;
    }
    return QLatin1Char('"') + argument + QLatin1Char('"');
#else
    static const QRegularExpression PLAIN(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (PLAIN.match(argument).hasMatch()) {
        return argument;
    }
    QString quoted = argument;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
#endif
}

// The command that runs the same restore again.
QString repair_command(const QString& port, const QString& file) {
    return QStringLiteral("  orvanta-backup-cli restore --port %1 --file %2")
        .arg(shell_word(port),
             shell_word(QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath())));
}

// Why `file` cannot be the image to restore or verify, with what to give instead, or nothing.
// `failed` is "Restore failed" or "Verification failed".
std::optional<QString> image_file_problem(const QString& file, const QString& failed) {
    const QFileInfo image(file);
    if (image.isDir()) {
        const QFileInfo inside(QDir(file).filePath(QStringLiteral("firmware_full.bin")));
        if (inside.isFile()) {
            return QStringLiteral("%1: %2 is a folder, not a backup image. Give the image inside "
                                  "it: --file %3")
                .arg(failed, QDir::toNativeSeparators(file),
                     shell_word(QDir::toNativeSeparators(inside.filePath())));
        }
        return QStringLiteral("%1: %2 is a folder, not a backup image, and it holds no "
                              "firmware_full.bin. Give the firmware_full.bin inside a backup "
                              "set's folder (named after the device's MAC and the time of the "
                              "backup).")
            .arg(failed, QDir::toNativeSeparators(file));
    }
    if (!image.exists()) {
        return QStringLiteral("%1: the backup file %2 does not exist. Check the path; a backup's "
                              "image is the firmware_full.bin inside its set's folder.")
            .arg(failed, QDir::toNativeSeparators(file));
    }
    if (!image.isFile()) {
        return QStringLiteral("%1: %2 is not a regular file. Give the firmware_full.bin inside a "
                              "backup set's folder.")
            .arg(failed, QDir::toNativeSeparators(file));
    }
    return std::nullopt;
}

bool answered_yes() {
    std::string answer;
    if (!std::getline(std::cin, answer)) {
        return false;
    }
    return QString::fromStdString(answer).trimmed().compare(QLatin1String("yes"),
                                                            Qt::CaseInsensitive) == 0;
}

} // namespace orvanta::cli
