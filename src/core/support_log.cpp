#include "core/support_log.h"

#include "bootloader/api/trace.h"
#include "core/utils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>
#include <mutex>

namespace orvanta {

namespace {

struct Sink {
    std::mutex lock;
    QFile* file = nullptr; // the newest log's file, or nothing
    int current = 0;       // id of the SupportLog writing to `file`
    int next_id = 0;
    bool was_enabled = false; // the category's debug level before the first log turned it on
    QtMessageHandler previous = nullptr;
    bool installed = false;
};

Sink& sink() {
    static Sink instance;
    return instance;
}

// Q_LOGGING_CATEGORY hands out a const reference to a non-const static object; switching its
// debug level for the log's lifetime leaves the filter rules of the rest of the program alone.
QLoggingCategory& wire_category() {
    return const_cast<QLoggingCategory&>(lc_wire());
}

void handle_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    Sink& s = sink();
    if (context.category && qstrcmp(context.category, lc_wire().categoryName()) == 0) {
        const std::lock_guard guard(s.lock);
        if (s.file) {
            const QString line =
                QTime::currentTime().toString(QStringLiteral("hh:mm:ss.zzz ")) + message + '\n';
            s.file->write(line.toUtf8());
            s.file->flush();
            return;
        }
    }
    if (s.previous)
        s.previous(type, context, message);
}

} // namespace

SupportLog::SupportLog(const QString& path) : file_(std::make_unique<QFile>(path)) {
    Sink& s = sink();
    // The trace holds the start of every flash data frame: the log and its folder are private
    // from their creation on, as the backups are.
    try {
        ensure_directory(QFileInfo(path).absolutePath(), PRIVATE_FOLDER);
    } catch (const CoreError&) {
        // The open below fails too, and the operation goes on without a log.
    }
    const bool opened =
        file_->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text, PRIVATE_FILE);
    // A log an earlier version left may be readable by others: it is emptied, then made
    // private before a line is written.
    if (opened)
        file_->setPermissions(PRIVATE_FILE);
    const std::lock_guard guard(s.lock);
    if (!s.installed) {
        s.previous = qInstallMessageHandler(handle_message);
        s.installed = true;
    }
    if (s.current == 0)
        s.was_enabled = lc_wire().isDebugEnabled();
    id_ = ++s.next_id;
    s.current = id_;
    s.file = opened ? file_.get() : nullptr;
    wire_category().setEnabled(QtDebugMsg, true);
}

SupportLog::~SupportLog() {
    Sink& s = sink();
    const std::lock_guard guard(s.lock);
    if (s.current != id_)
        return;
    s.current = 0;
    s.file = nullptr;
    wire_category().setEnabled(QtDebugMsg, s.was_enabled);
}

QString SupportLog::default_path() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
    // The XDG state directory (QStandardPaths gains it only in Qt 6.7).
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (!QDir::isAbsolutePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    const QString dir = state + QStringLiteral("/orvanta-backup");
#else
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
#endif
    return dir + QStringLiteral("/last-operation.log");
}

} // namespace orvanta
