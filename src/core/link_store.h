#pragma once
// The remembered links in a file of the user's state folder, next to the support log: for each
// bridge, the stub rates proved and the ones that failed. One line per bridge,
// "<bridge key>\t<proved rates>\t<failed rates>", the rates separated by commas. A file that
// cannot be read counts as empty; one that cannot be written is left as it was.

#include "bootloader/api/link_memory.h"

#include <QString>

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

private:
    QString path_;
    std::mutex mutex_;
};

} // namespace orvanta
