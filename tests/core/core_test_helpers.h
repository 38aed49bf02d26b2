#pragma once
// Recording helpers for the backup and restore tests: every progress report and every pause
// lands, in order, in one timeline of lines ("0/8193 Connecting to device...", "pause 1500").

#include "core/backup_manager.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <memory>

namespace orvanta::testing {

struct Timeline {
    QStringList events;

    ProgressCallback progress() {
        return [this](qint64 done, qint64 total, const QString& message) {
            events << QStringLiteral("%1/%2 %3").arg(done).arg(total).arg(message);
        };
    }
    BackupManager::PauseFunction pause() {
        return [this](std::chrono::milliseconds pause) {
            events << QStringLiteral("pause %1").arg(pause.count());
        };
    }
};

inline QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline void write_all(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(bytes);
    }
}

// The backup-set folders directly inside `root`.
inline QStringList backup_sets(const QString& root) {
    return QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// A deterministic, non-uniform flash content.
inline QByteArray pattern(qsizetype size, int seed = 1) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u + static_cast<quint32>(seed);
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

} // namespace orvanta::testing
