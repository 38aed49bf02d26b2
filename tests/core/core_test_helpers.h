#pragma once
// Recording helpers for the backup and restore tests: every progress report and every pause
// lands, in order, in one timeline of lines ("0/8193 Connecting to device...", "pause 1500").

#include "core/backup_manager.h"
#include "test_files.h"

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

} // namespace orvanta::testing
