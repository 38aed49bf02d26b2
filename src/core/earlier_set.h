#pragma once
// The newest earlier backup set of one device under a backup root, checked before any of it is
// used: its image must be as long as the flash and match the Backup Size and MD5 Checksum its
// backup_info.txt records. A backup takes from it the 64 KiB regions whose chip digest, taken
// in the backup's own session, equals the earlier image's: those need not cross the line again.
// Only reads; never throws.

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QFile;

namespace orvanta {

class EarlierSet {
public:
    static constexpr std::uint32_t REGION = 0x10000;
    // How many of the newest matching sets are checked before giving up on them all.
    static constexpr int CANDIDATES = 3;

    // The newest set directly inside `root`, other than the folder `exclude`, that records
    // `mac` and a Backup Size of `flash_size` and passes the image check. Each newer candidate
    // that fails the check is named in `rejected` (one line each, saying why).
    static std::optional<EarlierSet> find(const QString& root, const QString& mac,
                                          qint64 flash_size, const QString& exclude,
                                          QStringList& rejected);

    QString folder() const { return folder_; }
    QString name() const;
    int regions() const { return int(region_md5_.size()); }

    // The bytes of the region at `offset` (`length` its whole size) exactly as the check read
    // them, or nothing: not a region's place, or the file no longer holds what was checked.
    std::optional<QByteArray> region(std::uint32_t offset, std::uint32_t length) const;

    // As a function for the session's reader.
    std::function<std::optional<QByteArray>(std::uint32_t, std::uint32_t)> source() const;

    // How many regions of the image at `image_path` hold what the earlier image holds there.
    int unchanged_regions(const QString& image_path) const;

private:
    // Why the set at `folder` cannot be used, or nothing after its region digests are taken.
    std::optional<QString> _check(const QString& recorded_md5, qint64 flash_size);

    QString folder_;
    QString image_path_;
    std::vector<QByteArray> region_md5_;
    std::shared_ptr<QFile> file_;
};

} // namespace orvanta
