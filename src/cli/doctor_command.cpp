#include "cli/doctor_command.h"

#include "cli/json_output.h"
#include "core/port_doctor.h"

#include <QJsonArray>
#include <QJsonObject>

namespace orvanta::cli {

int command_doctor(const QString& port) {
    result_line(QStringLiteral("Checking %1:").arg(port));
    const DoctorReport report = run_doctor(port, {}, [](const DoctorCheck& check) {
        result_line(QStringLiteral("  %1 %2: %3")
                        .arg(QStringLiteral("[%1]").arg(result_name(check.result)), -9)
                        .arg(check.name, check.text));
    });
    QJsonArray checks;
    for (const DoctorCheck& check : report.checks)
        checks.append(QJsonObject{{QStringLiteral("check"), check.name},
                                  {QStringLiteral("result"), result_name(check.result)},
                                  {QStringLiteral("text"), check.text}});
    QJsonObject facts{{QStringLiteral("port"), port},
                      {QStringLiteral("answered"), report.answered},
                      {QStringLiteral("checks"), checks},
                      {QStringLiteral("diagnosis"), report.answered
                                                        ? QJsonValue(QJsonValue::Null)
                                                        : QJsonValue(report.diagnosis)}};
    if (report.answered) {
        facts.insert(QStringLiteral("chip_type"), report.chip);
        facts.insert(QStringLiteral("mac_address"), report.mac_address);
        facts.insert(QStringLiteral("flash_size"), report.flash_size
                                                       ? QJsonValue(*report.flash_size)
                                                       : QJsonValue(QJsonValue::Null));
        facts.insert(QStringLiteral("line_rate"), report.line_rate ? QJsonValue(*report.line_rate)
                                                                   : QJsonValue(QJsonValue::Null));
    }
    add_json_facts(facts);
    if (report.answered) {
        result_line(QStringLiteral("The device on %1 answers: %2.").arg(port, report.chip));
        return 0;
    }
    result_line(QStringLiteral("The device on %1 does not answer.").arg(port));
    result_line(QStringLiteral("Diagnosis: ") + report.diagnosis);
    return 1;
}

} // namespace orvanta::cli
