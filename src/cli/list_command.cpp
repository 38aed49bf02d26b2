#include "cli/list_command.h"

#include "cli/inspect_command.h"
#include "cli/json_output.h"
#include "core/backup_catalog.h"
#include "core/utils.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>

namespace orvanta::cli {

namespace {

QJsonObject set_json(const BackupSetSummary& set) {
    QJsonObject firmware;
    if (set.firmware) {
        firmware = QJsonObject{{QStringLiteral("project_name"), set.firmware->project_name},
                               {QStringLiteral("version"), set.firmware->version},
                               {QStringLiteral("idf_version"), set.firmware->idf_version}};
    }
    QJsonObject object{
        {QStringLiteral("path"), QDir::toNativeSeparators(set.path)},
        {QStringLiteral("name"), set.name},
        {QStringLiteral("time"), set.time},
        {QStringLiteral("chip_type"), set.chip_type},
        {QStringLiteral("flash_size"),
         set.flash_size ? QJsonValue(*set.flash_size) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("state"), set_state_name(set.state)},
        {QStringLiteral("problem"),
         set.problem.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(set.problem)},
        {QStringLiteral("firmware"),
         set.firmware ? QJsonValue(firmware) : QJsonValue(QJsonValue::Null)}};
    if (!set.notes.isEmpty()) {
        object.insert(QStringLiteral("device_notes"), QJsonArray::fromStringList(set.notes));
    }
    return object;
}

QString set_line(const BackupSetSummary& set) {
    QStringList facts;
    facts << (set.chip_type.isEmpty() ? QStringLiteral("chip unknown") : set.chip_type);
    if (set.flash_size) {
        facts << format_size(*set.flash_size);
    }
    facts << (set.firmware ? firmware_text(*set.firmware) : QStringLiteral("no firmware found"));
    return QStringLiteral("  %1  %2  %3")
        .arg(set.time.isEmpty() ? QStringLiteral("time unknown") : set.time, -19)
        .arg(set_state_name(set.state), -10)
        .arg(facts.join(QStringLiteral(", ")));
}

} // namespace

int command_list(const std::optional<QString>& output) {
    const QString root = QDir::toNativeSeparators(
        QFileInfo(output.value_or(
                      QDir(QDir::homePath()).filePath(QStringLiteral("Documents/OrvantaBackups"))))
            .absoluteFilePath());
    const QFileInfo root_info(root);
    add_json_facts(
        {{QStringLiteral("root"), root}, {QStringLiteral("root_exists"), root_info.isDir()}});
    if (root_info.exists() && !root_info.isDir()) {
        const QString text = QStringLiteral("List failed: %1 is not a folder; give the folder "
                                            "that holds the backups with --output DIR.")
                                 .arg(root);
        note_line(text);
        add_json_facts(
            {{QStringLiteral("error"), text}, {QStringLiteral("devices"), QJsonArray()}});
        return 1;
    }
    const QList<DeviceBackups> devices = list_backups(root);
    qsizetype sets = 0;
    QJsonArray devices_json;
    for (const DeviceBackups& device : devices) {
        sets += device.sets.size();
        QJsonArray sets_json;
        for (const BackupSetSummary& set : device.sets) {
            sets_json.append(set_json(set));
        }
        devices_json.append(QJsonObject{{QStringLiteral("mac_address"), device.mac_address},
                                        {QStringLiteral("sets"), sets_json}});
    }
    add_json_facts({{QStringLiteral("devices"), devices_json}});
    if (!root_info.isDir()) {
        result_line(QStringLiteral("No backups: %1 does not exist yet.").arg(root));
        return 0;
    }
    if (devices.isEmpty()) {
        result_line(QStringLiteral("No backups in %1.").arg(root));
        return 0;
    }
    result_line(
        QStringLiteral("Backups in %1: %2 %3 of %4 %5")
            .arg(root)
            .arg(sets)
            .arg(sets == 1 ? QStringLiteral("set") : QStringLiteral("sets"))
            .arg(devices.size())
            .arg(devices.size() == 1 ? QStringLiteral("device") : QStringLiteral("devices")));
    for (const DeviceBackups& device : devices) {
        result_line(QString());
        result_line(
            QStringLiteral("%1 (%2 %3)")
                .arg(device.mac_address)
                .arg(device.sets.size())
                .arg(device.sets.size() == 1 ? QStringLiteral("set") : QStringLiteral("sets")));
        for (const BackupSetSummary& set : device.sets) {
            result_line(set_line(set));
            result_line(QStringLiteral("    %1").arg(QDir::toNativeSeparators(set.path)));
            if (!set.problem.isEmpty()) {
                result_line(QStringLiteral("    %1").arg(set.problem));
            }
            for (const QString& note : set.notes) {
                result_line(QStringLiteral("    Device note: %1").arg(note));
            }
        }
    }
    return 0;
}

} // namespace orvanta::cli
