#pragma once
// The steps of one backup_flash, in order. Inside the core only: BackupManager is its face.

#include "core/backup_manager.h"
#include "core/run_support.h"

#include <optional>

namespace orvanta::run {

// What a backup uses of its manager.
struct BackupTools {
    const BackupManager& manager;
    const SessionFactory& session_factory;
    const LinkPolicy& link_policy;
    const BackupManager::PauseFunction& pause;
};

// Runs one backup into a new set under `root`. `facts_problem`, when given, is why the caller's
// facts cannot size a backup: the backup fails with it before anything is made. Never throws.
BackupResult run_backup(const BackupTools& tools, const QString& port, const ChipInfo& chip_info,
                        const std::optional<QString>& facts_problem, int baud,
                        const Reporter& report, const QString& root);

} // namespace orvanta::run
