#pragma once
// The read-only summary under the restore file field: what the chosen backup file holds (the
// set's chip and time, the firmware, the NVS configuration's namespaces and keys). Widget-free:
// the file is read on a worker, and the text comes back through the UI channel only while that
// file is still the chosen one. It changes nothing in the restore's checks and questions.

#include "core/set_summary.h"
#include "gui/worker_pool.h"

#include <QCoreApplication>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>

namespace orvanta {

class RestoreFileSummary {
    Q_DECLARE_TR_FUNCTIONS(RestoreFileSummary)

public:
    // The summary's text: "Backup of {chip}, {time}\nFirmware {name} {version} · configuration:
    // {n} namespaces, {m} keys", its first line only where backup_info.txt tells them.
    static QString text(const SetContents& contents);
    // Shown while the file is read.
    static QString reading() { return tr("Reading the backup file..."); }

    // UI thread (which makes the object, too).
    RestoreFileSummary();

    // UI thread: `show` gets reading() now and, later on the UI thread through `poster`, the
    // file's text, unless another file was chosen (or clear() called) in between. The read runs
    // on a thread of this object's own, so it is none of the window's operations.
    void choose(const QString& file, const UiPoster& poster,
                std::function<void(const QString&)> show);
    // UI thread: forgets the file; a read still running shows nothing.
    void clear(const std::function<void(const QString&)>& show);

private:
    std::shared_ptr<std::atomic<quint64>> _chosen = std::make_shared<std::atomic<quint64>>(0);
    std::unique_ptr<WorkerPool> _readers;
};

} // namespace orvanta
