#pragma once
// What every command of orvanta-backup-cli shares: the exit statuses, the two output streams,
// the sessions' link policy, the first read of a device, and the texts that name a restore's
// image and its repair. Main thread only.

#include "core/device_manager.h"

#include <QString>

#include <optional>

namespace orvanta::cli {

constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

// A result line on standard output, and a diagnostic on standard error; UTF-8, flushed.
void out(const QString& text);
void err(const QString& text);

// Sessions whose line-rate note goes to standard error with the other diagnostics: standard
// output carries results only.
LinkPolicy cli_policy();

// Reads the device's facts as the window does before any backup or restore; says on standard
// error when it cannot.
std::optional<ChipInfo> read_device(DeviceManager& devices, const QString& port);
// What read_device says when `devices` could not read the device on `port`; any thread.
QString read_device_failure(const DeviceManager& devices, const QString& port);

// `argument` as one word of a shell command line, quoted only when it must be.
QString shell_word(const QString& argument);

// The command that runs the same restore again.
QString repair_command(const QString& port, const QString& file);
// Reads one line from standard input: whether it is "yes" (any case, spaces around). End of
// input is no.
bool answered_yes();

// Why `file` cannot be the image to restore or verify, with what to give instead, or nothing.
// `failed` is "Restore failed" or "Verification failed".
std::optional<QString> image_file_problem(const QString& file, const QString& failed);

} // namespace orvanta::cli
