#pragma once
// Recording helpers for the backup and restore tests: every progress report, every pause and
// every phase lands, in order, in one timeline of lines ("0/8193 Connecting to device...",
// "pause 1500", "phase Reading"); stop requests placed at a report; file modes read back.

#include "core/backup_manager.h"
#include "test_files.h"

#include <QStringList>

#include <memory>

#include <sys/stat.h>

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

// The permission bits of `path` (0700, 0644, ...), or -1 when it cannot be read.
inline int mode_of(const QString& path) {
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return -1;
    }
    return int(status.st_mode & 07777);
}

// A umask of 0 while it lives: every mode a test reads back is then the one the code asked for,
// not one the user's umask made safe.
class NoUmask {
public:
    NoUmask() : saved_(::umask(0)) {}
    ~NoUmask() { ::umask(saved_); }
    NoUmask(const NoUmask&) = delete;
    NoUmask& operator=(const NoUmask&) = delete;

private:
    mode_t saved_;
};

inline QString phase_name(Phase phase) {
    switch (phase) {
    case Phase::Idle:
        return QStringLiteral("Idle");
    case Phase::Connecting:
        return QStringLiteral("Connecting");
    case Phase::Stub:
        return QStringLiteral("Stub");
    case Phase::Reading:
        return QStringLiteral("Reading");
    case Phase::Erasing:
        return QStringLiteral("Erasing");
    case Phase::Writing:
        return QStringLiteral("Writing");
    case Phase::Verifying:
        return QStringLiteral("Verifying");
    case Phase::Done:
        return QStringLiteral("Done");
    case Phase::Failed:
        return QStringLiteral("Failed");
    }
    return QStringLiteral("?");
}

// Every phase `control` enters, in order, as "phase Reading" lines among the reports.
inline void log_phases(OperationControl& control, Timeline& timeline) {
    control.on_phase = [&timeline](Phase phase) {
        timeline.events << QStringLiteral("phase ") + phase_name(phase);
    };
}

// Records as timeline.progress() does, and asks `control` to stop at the first report that
// starts with `at` (its "done/total " prefix left out).
inline ProgressCallback stopping_at(Timeline& timeline, OperationControl& control,
                                    const QString& at) {
    return [&timeline, &control, at](qint64 done, qint64 total, const QString& message) {
        timeline.events << QStringLiteral("%1/%2 %3").arg(done).arg(total).arg(message);
        if (!at.isEmpty() && message.startsWith(at)) {
            control.request_stop();
        }
    };
}

// The "phase ..." lines of `events`, each with the report that follows it.
inline QStringList phases_with_first_reports(const QStringList& events) {
    QStringList out;
    for (qsizetype i = 0; i < events.size(); ++i) {
        if (events.at(i).startsWith(QLatin1String("phase "))) {
            out << events.at(i) + QStringLiteral(" | ") + events.value(i + 1);
        }
    }
    return out;
}

} // namespace orvanta::testing
