#pragma once
// Shared by the fault tests: the simulated device, its facts, a backup set written by hand, and
// a progress recorder that notes how many bytes the device had sent at each report, so a fault
// can be placed at a byte position inside one phase.

#include "core/backup_manager.h"
#include "sim_device.h"
#include "test_files.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QVariantMap>

#include <functional>
#include <memory>

namespace orvanta::faults {

using testing::backup_sets;
using testing::code_like;
using testing::md5_hex;
using testing::pattern;
using testing::private_port_path;
using testing::read_all;
using testing::start_sim;
using testing::write_all;

inline const QString SIM_MAC = QStringLiteral("24:0a:c4:12:34:56");

inline QVariantMap facts(qint64 flash_size, const QString& mac = SIM_MAC) {
    return QVariantMap{{"chip_type", "ESP32-D0WD-V3 (revision v3.0)"},
                       {"mac_address", mac},
                       {"flash_size", flash_size},
                       {"crystal_freq", 40}};
}

// A simulated device whose flash holds `content`.
inline std::unique_ptr<sim::Esp32Simulator> start_sim_holding(const QByteArray& content) {
    sim::SimConfig config;
    config.flash_size = std::uint32_t(content.size());
    config.flash_content = content;
    return start_sim(std::move(config));
}

// Writes `image` as folder/firmware_full.bin with its backup_info.txt for the device `mac`;
// returns the image path.
inline QString make_backup_set(const BackupManager& manager, const QString& folder,
                               const QByteArray& image, const QString& mac = SIM_MAC) {
    QDir().mkpath(folder);
    const QString image_path = QDir(folder).filePath("firmware_full.bin");
    write_all(image_path, image);
    manager._create_backup_info(QDir(folder).filePath("backup_info.txt"), facts(image.size(), mac),
                                image_path, image.size(), md5_hex(image), "/dev/ttyUSB0");
    return image_path;
}

// Every report in order, with the device's byte count at that moment; `hook` runs first and may
// arm a fault.
struct Recorder {
    struct Report {
        qint64 done;
        qint64 total;
        QString message;
        std::int64_t bytes_to_host;
    };
    const sim::Esp32Simulator* device = nullptr;
    std::function<void(const QString& message)> hook;
    QList<Report> reports;

    ProgressCallback progress() {
        return [this](qint64 done, qint64 total, const QString& message) {
            if (hook) {
                hook(message);
            }
            reports.append({done, total, message, device ? device->stats().bytes_to_host : 0});
        };
    }
    QStringList messages() const {
        QStringList out;
        for (const Report& r : reports) {
            out << r.message;
        }
        return out;
    }
};

} // namespace orvanta::faults
