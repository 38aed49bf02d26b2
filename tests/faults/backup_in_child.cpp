// Runs one backup and prints its outcome, so a test can run it in a process of its own, under a
// file-size limit. Arguments: port, backup root, flash size. Standard output: "ok <image path>"
// or "failed <error text>" on one line; exit status 0 either way, 2 on bad arguments.

#include "core/backup_manager.h"

#include <QCoreApplication>
#include <QVariantMap>

#include <cstdio>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        std::fprintf(stderr, "usage: backup_in_child PORT ROOT FLASH_SIZE\n");
        return 2;
    }
    orvanta::BackupManager manager(args.at(2));
    manager.set_pause_function([](std::chrono::milliseconds) {});
    const QVariantMap facts{{"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                            {"mac_address", "24:0a:c4:12:34:56"},
                            {"flash_size", args.at(3).toLongLong()}};
    const orvanta::BackupResult result = manager.backup_flash(args.at(1), facts);
    const QString line = result.success
                             ? QStringLiteral("ok ") + result.backup_path
                             : QStringLiteral("failed ") + result.error_message.value_or(QString());
    std::printf("%s\n", line.simplified().toUtf8().constData());
    return 0;
}
