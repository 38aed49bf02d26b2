#pragma once
// The remembered links in a file of the user's state folder, next to the support log: for each
// bridge, the stub rates proved and the ones that failed. One line per bridge,
// "<bridge key>\t<proved rates>\t<failed rates>", the rates separated by commas, each as
// "<rate>[@<chip's MAC>]" and a failed one followed by "#<connections since>" and ":lost" where
// the chip was lost there. The folder and the file are the user's alone (0700, 0600); a file
// owned by another user is not read. Every change is made under a lock file beside it and
// written whole beside it, then renamed into place, so the window and the CLI at once keep each
// other's rates; a run that cannot have the lock within LOCK_WAIT remembers nothing. A file not
// in this form is set aside ("links.txt.unreadable") with a warning and counts as empty; one
// that cannot be written is left as it was.

#include "bootloader/api/link_memory.h"

#include <QString>

#include <chrono>
#include <map>
#include <mutex>

namespace orvanta {

class LinkStore final : public LinkMemory {
public:
    explicit LinkStore(QString path) : path_(std::move(path)) {}

    BridgeRates recall(const QString& key) override;
    void remember(const QString& key, const BridgeRates& rates) noexcept override;

    // links.txt beside SupportLog::default_path().
    static QString default_path();
    // Makes a store at default_path() the memory of every session opened from now on.
    static void install_default();

    static constexpr std::chrono::milliseconds LOCK_WAIT{2000};
    // A lock file older than this was left by a run that ended without removing it.
    static constexpr int STALE_LOCK = 30000;

private:
    std::map<QString, BridgeRates> _read() const;

    QString path_;
    std::mutex mutex_;
};

} // namespace orvanta
