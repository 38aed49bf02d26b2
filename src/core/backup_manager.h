#pragma once
// Backup sets on disk (a folder per backup holding firmware_full.bin and backup_info.txt), the
// whole-flash backup and the restore. backup_flash and restore_flash never throw: they report
// through the progress callback (on the calling thread) and their result. output_directory may
// be replaced from another thread while a backup runs; the next backup uses the new value.

#include "bootloader/api/flash_geometry.h"
#include "bootloader/bootloader_session.h"
#include "core/atomic_value.h"
#include "core/backup_set.h"
#include "core/chip_info.h"
#include "core/operation.h"

#include <QMap>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

namespace orvanta {

// (bytes done, total bytes, message); a total of 0 means the message carries no progress.
using ProgressCallback = std::function<void(qint64 done, qint64 total, const QString& message)>;

struct BackupResult {
    bool success = false;
    QString backup_path;                  // full path of firmware_full.bin; empty on failure
    QString info_path;                    // full path of backup_info.txt; empty on failure
    qint64 file_size = 0;                 // image size in bytes; 0 on failure
    QString md5_checksum;                 // 32 lower-case hex digits; empty on failure
    std::optional<QString> error_message; // "Backup failed: ..." on failure
};

struct RestoreResult {
    bool restored = false; // the flash holds the image, proved by the chip's digests
    // "Restore failed: ..." on failure, ending in what the device holds now; the text the
    // progress callback got last.
    std::optional<QString> error_message;
    bool flash_changed = false; // the session may have changed the flash (an erase or a write)
    bool writes_begun = false;  // the restore reached its erase or its writes
    explicit operator bool() const { return restored; }
};

class BackupManager {
public:
    static constexpr qint64 DEFAULT_FLASH_SIZE = flash_geometry::DEFAULT_SIZE;
    static constexpr std::uint32_t FLASH_START_ADDRESS = 0;
    static constexpr std::chrono::milliseconds RECONNECT_PAUSE{1500};

    // Without a folder the root is ~/Documents/OrvantaBackups. The root is created; an empty or
    // uncreatable folder throws CoreError. The backup's connection ladder takes its rates from
    // `link_policy`, the policy the factory's sessions follow.
    explicit BackupManager(std::optional<QString> output_directory = std::nullopt,
                           SessionFactory session_factory = open_session,
                           LinkPolicy link_policy = {});

    QString output_directory() const { return unshared(output_directory_.load()); }
    void set_output_directory(const QString& folder) { output_directory_.store(unshared(folder)); }

    // Copies [0, flash_size) into a new backup set and verifies it against the chip's digest.
    // `control`, when given, follows the phases and may ask the backup to stop (see
    // operation.h). The map form reads the map once into a ChipInfo; a "flash_size" in it that
    // cannot size a backup fails the backup before anything is made.
    BackupResult backup_flash(const QString& port, const ChipInfo& chip_info,
                              const ProgressCallback& progress_callback = {},
                              int baud = LinkPolicy::CONNECT_BAUD,
                              OperationControl* control = nullptr);
    BackupResult backup_flash(const QString& port, const QVariantMap& chip_info,
                              const ProgressCallback& progress_callback = {},
                              int baud = LinkPolicy::CONNECT_BAUD,
                              OperationControl* control = nullptr);

    // Writes the image back after the MAC check and the image checks, then verifies the flash
    // against the image and restarts the device. `restored` only when the flash holds the
    // image; a failure says what happened and what the device holds.
    RestoreResult restore_flash(const QString& port, const QString& backup_path,
                                const ChipInfo& chip_info,
                                const ProgressCallback& progress_callback = {},
                                int baud = LinkPolicy::CONNECT_BAUD, bool skip_mac_check = false,
                                OperationControl* control = nullptr);
    RestoreResult restore_flash(const QString& port, const QString& backup_path,
                                const QVariantMap& chip_info,
                                const ProgressCallback& progress_callback = {},
                                int baud = LinkPolicy::CONNECT_BAUD, bool skip_mac_check = false,
                                OperationControl* control = nullptr);

    // Why the image at backup_path must not be restored to the device described by chip_info
    // (empty, larger than its flash, or not the image its backup_info.txt records: another
    // Backup Size or MD5 Checksum, compared ignoring letter case), or nothing. restore_flash
    // makes the same checks; callers use this to refuse before asking the user.
    std::optional<QString> check_restore_image(const QString& backup_path,
                                               const ChipInfo& chip_info) const;
    std::optional<QString> check_restore_image(const QString& backup_path,
                                               const QVariantMap& chip_info) const;

    // Writes the 25-line backup_info.txt. Throws CoreError.
    void _create_backup_info(const QString& info_path, const QVariantMap& chip_info,
                             const QString& firmware_path, qint64 file_size,
                             const QString& md5_checksum, const QString& port) const;

    // Key -> value of backup_dir/backup_info.txt; nothing when it is missing or unreadable.
    std::optional<QMap<QString, QString>> read_backup_info(const QString& backup_dir) const;

    // Why backup_dir/backup_info.txt yields nothing (missing, or the reason it cannot be read),
    // or nothing when it reads. Writes no console line.
    std::optional<QString> backup_info_problem(const QString& backup_dir) const;

    // (match, the backup's MAC as recorded or nothing).
    std::pair<bool, std::optional<QString>> verify_device_mac(const QString& backup_dir,
                                                              const QString& device_mac) const;

    // Whether the image's MD5 equals expected_md5, ignoring letter case. Never throws.
    bool verify_backup(const QString& backup_path, const QString& expected_md5) const;

    // How the backup waits between connection attempts; tests replace it so nothing sleeps.
    using PauseFunction = std::function<void(std::chrono::milliseconds)>;
    void set_pause_function(PauseFunction pause) { pause_ = std::move(pause); }

    // Throws CoreError unless the chip behind `session` has `expected_mac`.
    static void _check_same_device(BootloaderSession& session, const QString& port,
                                   const QString& expected_mac);

private:
    SessionFactory session_factory_;
    LinkPolicy link_policy_;
    PauseFunction pause_;
    AtomicValue<QString> output_directory_;
};

} // namespace orvanta
