#pragma once
// --json: one JSON object on standard output, with the facts the human text gives, for scripts
// and CI farms. While the mode is on, everything the program writes to standard output (the
// commands' result lines, the core's diagnostics) goes to standard error, so that standard
// output carries the object alone; the object is written once, when the command ends, with its
// exit status. Used from the main thread.

#include "core/backup_manager.h"
#include "core/device_manager.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace orvanta::cli {

// Starts the mode for `command` when `enabled`; does nothing otherwise. Call once, before the
// command writes anything.
void start_json_output(const QString& command, bool enabled);
bool json_output_enabled();
// Adds facts to the object; a later value of a key replaces the earlier one. A command that
// sets "ok" itself decides it; otherwise "ok" is whether the exit status is 0.
void add_json_facts(const QJsonObject& facts);
// When the mode is on: writes {"command", "ok", "exit_status", facts...} to the real standard
// output. Returns `status` either way.
int finish_json_output(int status);

// A result line for standard output (standard error while --json is on), and a note for
// standard error; UTF-8, flushed.
void result_line(const QString& text);
void note_line(const QString& text);

// The hooks of the device commands: the facts each one's human text gives.
// info, backup and restore read the device first: the port and its facts, or the failure.
void json_device(const QString& port, const std::optional<ChipInfo>& info);
// backup: the set written, or the failure.
void json_backup(const QString& port, const BackupResult& result);
// restore: what was written where, or the failure (the operation's last report).
void json_restore(const QString& port, const QString& file, bool restored,
                  const QString& last_message);

} // namespace orvanta::cli
