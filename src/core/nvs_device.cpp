#include "core/nvs_device.h"

#include "core/attempts.h"
#include "core/port_return.h"
#include "core/session_holder.h"
#include "core/utils.h"

namespace orvanta {

namespace {

// An NVS partition larger than this is not read: no device keeps that much configuration, and a
// damaged table could otherwise ask for megabytes over the line.
constexpr std::uint32_t NVS_READ_CAP = 1024 * 1024;

bool overlaps(const PartitionEntry& entry,
              const QList<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    for (const auto& [offset, length] : ranges) {
        if (std::uint64_t(offset) < entry.end() && std::uint64_t(offset) + length > entry.offset) {
            return true;
        }
    }
    return false;
}

} // namespace

DeviceConfigurationReader::DeviceConfigurationReader(SessionFactory session_factory)
    : session_factory_(std::move(session_factory)) {}

DeviceConfiguration DeviceConfigurationReader::read_configuration(
    const QString& port, const ProgressCallback& progress_callback, int baud) const {
    const auto report = [&](qint64 done, qint64 total, const QString& message) {
        if (progress_callback) {
            progress_callback(done, total, message);
        }
    };
    DeviceConfiguration result;
    result.port = port;
    try {
        // Nothing is written: the device goes back to its firmware afterwards.
        SessionHolder sessions(true);
        report(0, 0, QStringLiteral("Connecting to device..."));
        sessions.replace(open_when_back(session_factory_, port, attempts::OPERATION, baud));
        if (!sessions) {
            throw CoreError(QStringLiteral("No bootloader session on %1").arg(port));
        }
        sessions->resync();
        result.chip = sessions->describe_chip();
        result.device_mac = QString::fromLatin1(sessions->read_factory_mac().toHex(':'));
        const std::optional<std::uint32_t> flash = sessions->flash_size();
        if (flash) {
            result.flash_size = qint64(*flash);
        }
        // The ROM reads too, only slower, when the stub cannot start.
        start_stub(sessions);

        report(0, 0, QStringLiteral("Reading the partition table..."));
        result.table = parse_partition_table(
            sessions->read_region(PARTITION_TABLE_OFFSET, PARTITION_TABLE_MAX_LENGTH));
        qint64 total = 0;
        for (const PartitionEntry& entry : std::as_const(result.table.entries)) {
            if (is_nvs_partition(entry)) {
                total += std::min(entry.size, NVS_READ_CAP);
            }
        }
        qint64 done = 0;
        for (const PartitionEntry& entry : std::as_const(result.table.entries)) {
            if (!is_nvs_partition(entry)) {
                continue;
            }
            NvsPartition partition{entry.name, entry.offset, entry.size, {}};
            std::uint32_t length = std::min(entry.size, NVS_READ_CAP);
            if (flash && std::uint64_t(entry.offset) >= *flash) {
                length = 0;
            } else if (flash && entry.end() > *flash) {
                length = *flash - entry.offset;
            }
            report(done, total,
                   QStringLiteral("Reading NVS partition %1 (%2)...")
                       .arg(entry.name, format_size(length)));
            if (length > 0) {
                partition.report = read_nvs(sessions->read_region(entry.offset, length));
            }
            if (length < entry.size) {
                partition.report.problems.append(
                    {length, length == 0
                                 ? QStringLiteral("the partition lies past the device's flash: "
                                                  "not read")
                                 : QStringLiteral("only the first %1 of the partition were read")
                                       .arg(format_size(length))});
            }
            done += std::min(entry.size, NVS_READ_CAP);
            result.partitions.append(partition);
        }
        result.success = true;
        report(total, total, QStringLiteral("Configuration read."));
    } catch (const std::exception& error) {
        result.success = false;
        result.error_message =
            QStringLiteral("Reading the configuration failed: ") + error_text(error);
    } catch (...) {
        result.success = false;
        result.error_message = QStringLiteral("Reading the configuration failed: Unknown error");
    }
    if (!result.success) {
        try {
            report(0, 0, *result.error_message);
        } catch (...) {
            // The callback is expected not to fail; a failing one must not turn into a throw.
        }
    }
    return result;
}

QList<NvsPartitionChanges>
nvs_changes_on_device(BootloaderSession& session, const PartitionTable& table, QByteArrayView image,
                      const QList<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    QList<NvsPartitionChanges> result;
    for (const PartitionEntry& entry : table.entries) {
        if (!is_nvs_partition(entry) || !overlaps(entry, ranges) ||
            entry.offset >= std::uint64_t(image.size())) {
            continue;
        }
        const auto length = std::uint32_t(std::min<std::uint64_t>(
            std::min(entry.size, NVS_READ_CAP), std::uint64_t(image.size()) - entry.offset));
        const NvsReport backup = read_nvs(image.sliced(entry.offset, length));
        const NvsReport device = read_nvs(session.read_region(entry.offset, length));
        NvsPartitionChanges changes{entry.name, entry.offset, nvs_changes(backup, device), {}};
        for (NvsProblem problem : device.problems) {
            problem.offset += entry.offset;
            changes.problems.append(problem);
        }
        result.append(changes);
    }
    return result;
}

} // namespace orvanta
