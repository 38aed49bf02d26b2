#pragma once
// What the backup run and the restore run share inside the core: the progress callback and the
// control of one operation, and a few small texts. Not for the front-ends.

#include "core/backup_manager.h"
#include "core/utils.h"

#include <QDir>
#include <QFileInfo>
#include <QString>

#include <cstdint>

namespace orvanta::run {

// The size of a chunk read from or written to the flash.
inline constexpr std::uint32_t CHUNK_SIZE = 4096;

// The progress callback and the control of one operation.
class Reporter {
public:
    Reporter(const ProgressCallback& callback, OperationControl* control)
        : callback_(callback), control_(control) {}

    void operator()(qint64 done, qint64 total, const QString& message) const {
        if (callback_) {
            callback_(done, total, message);
        }
    }
    void enter(Phase phase) const {
        if (control_) {
            control_->enter(phase);
        }
    }
    bool stop_requested() const { return control_ && control_->stop_requested(); }
    // Ends the operation here, with `text`, when a stop was asked.
    void stop_if_asked(const QString& text) const {
        if (stop_requested()) {
            throw BootloaderError(ErrorKind::Cancelled, text);
        }
    }
    // The failure's phase and report; neither may turn into a throw.
    void fail(const QString& text, bool stopped) const noexcept {
        if (control_ && stopped) {
            control_->mark_stopped();
        }
        try {
            enter(Phase::Failed);
        } catch (...) {
            // The phase callback is expected not to fail.
        }
        try {
            (*this)(0, 0, text);
        } catch (...) {
            // The callback is expected not to fail; a failing one must not turn into a throw.
        }
    }

private:
    const ProgressCallback& callback_;
    OperationControl* control_;
};

inline bool is_stop(const std::exception& error) {
    const auto* bootloader_error = dynamic_cast<const BootloaderError*>(&error);
    return bootloader_error && bootloader_error->kind() == ErrorKind::Cancelled;
}

inline QString native_path(const QString& path) {
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

inline QString percent_text(qint64 done, qint64 total) {
    return format_fixed(static_cast<double>(done) / static_cast<double>(total) * 100.0, 1);
}

} // namespace orvanta::run
