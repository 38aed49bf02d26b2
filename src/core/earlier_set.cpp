#include "core/earlier_set.h"

#include "core/backup_set.h"
#include "core/utils.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>

#include <algorithm>

namespace orvanta {

namespace {

QByteArray md5(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

struct Candidate {
    QString folder;
    QString time;
    QString md5;
};

} // namespace

QString EarlierSet::name() const {
    return QFileInfo(folder_).fileName();
}

std::optional<EarlierSet> EarlierSet::find(const QString& root, const QString& mac,
                                           qint64 flash_size, const QString& exclude,
                                           QStringList& rejected) {
    try {
        // A set made without the device's MAC belongs to no device.
        if (mac_key(mac).isEmpty() || mac_key(mac) == QLatin1String("UNKNOWN") || flash_size <= 0 ||
            !QFileInfo(root).isDir()) {
            return std::nullopt;
        }
        const QString excluded = QFileInfo(exclude).absoluteFilePath();
        std::vector<Candidate> candidates;
        const QDir dir(root);
        for (const QString& name :
             dir.entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks, QDir::Name)) {
            const BackupSet set(dir.filePath(name));
            if (QFileInfo(set.folder()).absoluteFilePath() == excluded ||
                !QFileInfo(set.image_path()).isFile()) {
                continue;
            }
            // An unreadable information file is passed over without a console line.
            const std::optional<SetInfo> info = set.info();
            if (!info || mac_key(info->mac_address()) != mac_key(mac) ||
                info->size() != flash_size) {
                continue;
            }
            candidates.push_back({set.folder(), info->backup_time(), info->md5()});
        }
        std::stable_sort(candidates.begin(), candidates.end(),
                         [](const Candidate& a, const Candidate& b) {
                             return a.time != b.time ? a.time > b.time : a.folder > b.folder;
                         });
        const auto tried =
            std::min<std::size_t>(candidates.size(), std::size_t(EarlierSet::CANDIDATES));
        for (std::size_t i = 0; i < tried; ++i) {
            EarlierSet set;
            set.folder_ = candidates[i].folder;
            set.image_path_ = BackupSet(set.folder_).image_path();
            if (const auto problem = set._check(candidates[i].md5, flash_size)) {
                rejected << QStringLiteral("The earlier backup set %1 is not used to skip "
                                           "unchanged regions: %2")
                                .arg(set.name(), *problem);
                continue;
            }
            return set;
        }
    } catch (const std::exception&) {
        // The root or a set changed while it was looked at: the whole flash is read.
    }
    return std::nullopt;
}

std::optional<QString> EarlierSet::_check(const QString& recorded_md5, qint64 flash_size) {
    if (recorded_md5.isEmpty()) {
        return QStringLiteral("its backup_info.txt records no MD5 Checksum.");
    }
    file_ = std::make_shared<QFile>(image_path_);
    if (!file_->open(QIODevice::ReadOnly)) {
        return QStringLiteral("its image cannot be read (%1).").arg(file_->errorString());
    }
    if (file_->size() != flash_size) {
        return QStringLiteral("its image holds %1 bytes, not the %2 its backup_info.txt records.")
            .arg(file_->size())
            .arg(flash_size);
    }
    QCryptographicHash whole(QCryptographicHash::Md5);
    region_md5_.clear();
    for (qint64 at = 0; at < flash_size; at += REGION) {
        const qint64 length = std::min<qint64>(REGION, flash_size - at);
        const QByteArray bytes = file_->read(length);
        if (bytes.size() != length) {
            return QStringLiteral("its image cannot be read to the end.");
        }
        whole.addData(bytes);
        region_md5_.push_back(md5(bytes));
    }
    const QString digest = QString::fromLatin1(whole.result().toHex());
    if (digest.compare(recorded_md5, Qt::CaseInsensitive) != 0) {
        return QStringLiteral("its image's MD5 %1 differs from the MD5 Checksum %2 in its "
                              "backup_info.txt, so the image was damaged or changed.")
            .arg(digest, recorded_md5);
    }
    return std::nullopt;
}

std::optional<QByteArray> EarlierSet::region(std::uint32_t offset, std::uint32_t length) const {
    const std::size_t index = offset / REGION;
    if (!file_ || offset % REGION != 0 || index >= region_md5_.size() ||
        qint64(length) != std::min<qint64>(REGION, file_->size() - qint64(offset))) {
        return std::nullopt;
    }
    if (!file_->seek(offset)) {
        return std::nullopt;
    }
    QByteArray bytes = file_->read(length);
    // The file may have been changed since the check: only the bytes checked are handed out.
    if (bytes.size() != qsizetype(length) || md5(bytes) != region_md5_[index]) {
        return std::nullopt;
    }
    return bytes;
}

std::function<std::optional<QByteArray>(std::uint32_t, std::uint32_t)> EarlierSet::source() const {
    return [set = *this](std::uint32_t offset, std::uint32_t length) {
        return set.region(offset, length);
    };
}

int EarlierSet::unchanged_regions(const QString& image_path) const {
    QFile image(image_path);
    if (!image.open(QIODevice::ReadOnly)) {
        return 0;
    }
    int unchanged = 0;
    for (const QByteArray& earlier : region_md5_) {
        const QByteArray bytes = image.read(REGION);
        if (bytes.isEmpty()) {
            break;
        }
        unchanged += md5(bytes) == earlier ? 1 : 0;
    }
    return unchanged;
}

} // namespace orvanta
