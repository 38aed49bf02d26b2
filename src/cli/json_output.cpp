#include "cli/json_output.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>

#include <cstdio>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace orvanta::cli {

namespace {

struct JsonState {
    bool enabled = false;
    QString command;
    QJsonObject facts;
    int object_fd = -1; // the real standard output, while the mode is on
};

JsonState& json_state() {
    static JsonState state;
    return state;
}

void write_fd(int fd, const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
#ifdef Q_OS_WIN
        const auto n = _write(fd, bytes.constData() + done, unsigned(bytes.size() - done));
#else
        const auto n = ::write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
#endif
        if (n <= 0) {
            return;
        }
        done += n;
    }
}

void write_stream(std::FILE* stream, const QString& text) {
    const QByteArray bytes = (text + QLatin1Char('\n')).toUtf8();
    std::fwrite(bytes.constData(), 1, std::size_t(bytes.size()), stream);
    std::fflush(stream);
}

} // namespace

void start_json_output(const QString& command, bool enabled) {
    JsonState& state = json_state();
    if (!enabled || state.enabled) {
        return;
    }
    state.enabled = true;
    state.command = command;
    std::fflush(stdout);
    // Standard output's descriptor is kept for the object, and standard output itself becomes
    // standard error: every line any part of the program writes there stays human text on the
    // terminal or the log, and never breaks the object a script parses.
#ifdef Q_OS_WIN
    const int saved = _dup(_fileno(stdout));
    if (saved >= 0 && _dup2(_fileno(stderr), _fileno(stdout)) == 0) {
        state.object_fd = saved;
    }
#else
    const int saved = ::dup(STDOUT_FILENO);
    if (saved >= 0 && ::dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
        state.object_fd = saved;
    }
#endif
}

bool json_output_enabled() {
    return json_state().enabled;
}

void add_json_facts(const QJsonObject& facts) {
    JsonState& state = json_state();
    if (!state.enabled) {
        return;
    }
    for (auto it = facts.begin(); it != facts.end(); ++it) {
        state.facts.insert(it.key(), it.value());
    }
}

int finish_json_output(int status) {
    JsonState& state = json_state();
    if (!state.enabled) {
        return status;
    }
    QJsonObject object = state.facts;
    object.insert(QStringLiteral("command"), state.command);
    object.insert(QStringLiteral("exit_status"), status);
    if (!object.contains(QStringLiteral("ok"))) {
        object.insert(QStringLiteral("ok"), status == 0);
    }
    const QByteArray text = QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    std::fflush(stdout);
    std::fflush(stderr);
    if (state.object_fd >= 0) {
        write_fd(state.object_fd, text);
    } else {
        std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
        std::fflush(stdout);
    }
    // One object per run, even if a caller finished twice.
    state.enabled = false;
    return status;
}

void result_line(const QString& text) {
    write_stream(stdout, text);
}

void note_line(const QString& text) {
    std::fflush(stdout);
    write_stream(stderr, text);
}

void json_device(const QString& port, const std::optional<ChipInfo>& info) {
    QJsonObject facts{{QStringLiteral("port"), port}};
    if (info) {
        facts.insert(QStringLiteral("chip_type"), info->chip_type);
        facts.insert(QStringLiteral("mac_address"), info->mac_address);
        facts.insert(QStringLiteral("flash_size"), info->flash_size);
        facts.insert(QStringLiteral("flash_size_assumed"), info->flash_size_assumed);
        facts.insert(QStringLiteral("crystal_freq"), info->crystal_freq);
        if (info->security) {
            facts.insert(QStringLiteral("flash_encryption"), info->security->flash_encryption);
            facts.insert(QStringLiteral("secure_boot"), info->security->secure_boot);
            facts.insert(QStringLiteral("secure_download"), info->security->secure_download);
        }
    } else {
        facts.insert(QStringLiteral("error"),
                     QStringLiteral("Failed to read device info on %1").arg(port));
    }
    add_json_facts(facts);
}

void json_backup(const QString& port, const BackupResult& result) {
    QJsonObject facts{{QStringLiteral("port"), port}};
    if (result.success) {
        facts.insert(QStringLiteral("backup_folder"),
                     QDir::toNativeSeparators(QFileInfo(result.backup_path).absolutePath()));
        facts.insert(QStringLiteral("backup_path"), result.backup_path);
        facts.insert(QStringLiteral("info_path"), result.info_path);
        facts.insert(QStringLiteral("file_size"), result.file_size);
        facts.insert(QStringLiteral("md5_checksum"), result.md5_checksum);
    } else {
        facts.insert(QStringLiteral("error"),
                     result.error_message.value_or(QStringLiteral("Backup failed")));
    }
    add_json_facts(facts);
}

void json_restore(const QString& port, const QString& file, bool restored,
                  const QString& last_message) {
    QJsonObject facts{{QStringLiteral("port"), port},
                      {QStringLiteral("file"), QFileInfo(file).absoluteFilePath()},
                      {QStringLiteral("restored"), restored}};
    if (!restored) {
        facts.insert(QStringLiteral("error"), last_message);
    }
    add_json_facts(facts);
}

} // namespace orvanta::cli
