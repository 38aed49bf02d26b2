#pragma once
// Small stateless helpers shared by the backup, the restore and the window. Errors are thrown as
// CoreError carrying a text a user can read.

#include <QFileDevice>
#include <QString>

#include <functional>
#include <optional>
#include <stdexcept>

class QFile;

namespace orvanta {

class CoreError : public std::runtime_error {
public:
    explicit CoreError(const QString& text) : std::runtime_error(text.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// The text of any exception caught as std::exception (UTF-8 what()).
QString error_text(const std::exception& error);

// MD5 of the file's bytes as 32 lower-case hex digits, read in chunks of `chunk_size` bytes.
// Throws CoreError "Failed to calculate MD5: ..." when the file cannot be opened or read.
QString calculate_md5(const QString& file_path, qint64 chunk_size = 8192);

// "512 B", "1.5 KB", "4.0 MB", "1024.0 GB": the unit is chosen from the exact byte count, and
// the one decimal is rounded as format_fixed does.
QString format_size(qint64 size_bytes);

// The number a recorded size begins with ("4194304 bytes" gives 4194304); nothing when it
// begins with no digit or the number does not fit.
std::optional<qint64> leading_bytes(const QString& value);

// `value` with `decimals` digits after a "." (never a locale's comma), correctly rounded from the
// exact binary value as printf's "%.*f" does: a true tie goes to the even digit (1.25 -> "1.2",
// 1.75 -> "1.8"), and 0.15, stored just below 0.15, gives "0.1".
QString format_fixed(double value, int decimals);

// Local time in a strftime-style format; the default is "%Y%m%d_%H%M%S". Local time carries no
// zone here, so "%Z" and "%z" give empty text. An empty format gives an empty text.
QString get_timestamp(const std::optional<QString>& format_str = std::nullopt);

// Local time as "YYYY-MM-DD HH:MM:SS " (ends in one space: the empty zone field).
QString get_readable_timestamp();

// Owner-only access for what holds a device's secrets (an image holds the device's NVS: Wi-Fi
// passwords, keys, tokens): 0700 for folders, 0600 for files on POSIX systems.
inline constexpr QFileDevice::Permissions PRIVATE_FOLDER =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
inline constexpr QFileDevice::Permissions PRIVATE_FILE =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner;

// Creates the folder and any missing parents; an existing folder is fine. The folder itself,
// when this call creates it, gets `permissions` from the start (the parents the system's
// default); an existing folder is left as it is. Throws CoreError naming the cause.
void ensure_directory(const QString& path,
                      std::optional<QFileDevice::Permissions> permissions = std::nullopt);

// Opens `file` (at `path`) to be written from the start, or throws CoreError "Cannot write
// {path}: {cause}". A file it creates is private from the start. `new_only`: a file already
// there is never written. Unbuffered: a failing write reports its own cause instead of a later
// flush.
void open_for_writing_or_throw(QFile& file, const QString& path, bool new_only = false);

// Writes all of `bytes` to `file` or throws CoreError "Failed to write {path}: {cause}".
void write_or_throw(QFile& file, const QString& path, const QByteArray& bytes);

// Every ":" and then every "-" replaced by "_": aa:bb:cc:01:02:03 -> aa_bb_cc_01_02_03.
QString sanitize_mac_address(const QString& mac);

// A MAC address as two MACs are compared: spaces around and ":" removed, upper case
// ("aa:bb:cc:01:02:03" and "AABBCC010203" are the same device).
QString mac_key(const QString& mac);

// Writes one diagnostic line to standard output (UTF-8, flushed; line breaks inside become
// spaces); safe from any thread.
void console_line(const QString& line);

// Sends console_line to standard error instead, for a front-end whose standard output carries
// results only. Call it before any operation starts.
void set_console_to_standard_error(bool to_standard_error);

// Hands every console line (already joined into one line) to `sink` instead of writing it, for
// a front-end that shows several operations at once and names the one each line is about; an
// empty function writes again. `sink` is called on the thread of the line and must be
// thread-safe. Set it while no operation runs.
using ConsoleSink = std::function<void(const QString& line)>;
void set_console_sink(ConsoleSink sink);

} // namespace orvanta
