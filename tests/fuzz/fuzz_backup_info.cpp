// read_backup_info on arbitrary file contents, and the MAC check built on it. Beyond not
// crashing: keys and values come back trimmed, never empty-keyed from a rule or warning line,
// and a MAC only matches itself.

#include "core/backup_manager.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

struct Fixture {
    QTemporaryDir dir;
    std::unique_ptr<orvanta::BackupManager> manager;
    Fixture() : manager(std::make_unique<orvanta::BackupManager>(dir.path())) {
        // read_backup_info reports an unreadable file on standard output; keep the run quiet.
        std::freopen("/dev/null", "w", stdout);
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Fixture fixture;
    const QString path = QDir(fixture.dir.path()).filePath("backup_info.txt");
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            std::abort();
        }
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    const auto info = fixture.manager->read_backup_info(fixture.dir.path());
    if (info) {
        for (auto it = info->cbegin(); it != info->cend(); ++it) {
            if (it.key() != it.key().trimmed() || it.value() != it.value().trimmed() ||
                it.key().contains(QLatin1Char(':')) || it.key().startsWith(QLatin1Char('=')) ||
                it.key().startsWith(QString::fromUtf8("\u26A0\uFE0F"))) {
                std::abort();
            }
        }
        const QString recorded = info->value(QStringLiteral("MAC Address"));
        const auto [match, backup_mac] =
            fixture.manager->verify_device_mac(fixture.dir.path(), recorded);
        if (match && backup_mac != recorded) {
            std::abort();
        }
        const auto [other, unused] =
            fixture.manager->verify_device_mac(fixture.dir.path(), recorded + QLatin1Char('0'));
        (void)unused;
        if (other) {
            std::abort();
        }
    }
    return 0;
}
