#pragma once
// The steps of one restore_flash, in order, and the checks an image passes before it is
// written. Inside the core only: BackupManager is its face.

#include "core/backup_manager.h"
#include "core/run_support.h"

#include <QByteArray>

#include <optional>

namespace orvanta::run {

// What a restore uses of its manager.
struct RestoreTools {
    const BackupManager& manager;
    const SessionFactory& session_factory;
    const LinkPolicy& link_policy;
};

// Checks the image file against the device and its set's record and reads it into `image`: a
// refusal text, or nothing when `image` may be written. Throws CoreError when the file cannot
// be read.
std::optional<QString> load_checked_image(const QString& backup_path, const ChipInfo& chip_info,
                                          const std::optional<SetInfo>& info, QByteArray& image);

// Runs one restore. Never throws.
RestoreResult run_restore(const RestoreTools& tools, const QString& port,
                          const QString& backup_path, const ChipInfo& chip_info, int baud,
                          bool skip_mac_check, const Reporter& report);

} // namespace orvanta::run
