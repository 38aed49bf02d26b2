#pragma once
// One backup set on disk: a folder holding firmware_full.bin (the image) and backup_info.txt
// (the information file: which device, when, how large, its MD5). This is the one home of the
// set's format: its file names, the information file's lines and how they are read back, and
// the checks an image passes against what its set records. Backup, restore, verify, compare,
// inspect, list and the earlier-set lookup all read sets through it.

#include "core/chip_info.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace orvanta {

// The values of one information file, key -> value as its "Key: value" lines give them.
class SetInfo {
public:
    SetInfo() = default;
    // `blank`: the file holds nothing but white space.
    explicit SetInfo(QMap<QString, QString> values, bool blank = false)
        : values_(std::move(values)), blank_(blank) {}

    const QMap<QString, QString>& values() const { return values_; }
    // The value of `key`, spaces around removed; empty when the file has no such line.
    QString value(const QString& key) const { return values_.value(key).trimmed(); }
    // Whether the file holds nothing but white space: it records nothing at all.
    bool blank() const { return blank_; }

    QString mac_address() const;
    QString chip_type() const;
    QString backup_time() const;
    QString md5() const;       // the recorded MD5 Checksum; empty when none is recorded
    QString size_text() const; // the recorded Backup Size as written ("4194304 bytes")
    // The number the Backup Size begins with; nothing when it records none.
    std::optional<qint64> size() const;

    // Whether the recorded MAC is the word "Unknown": the backup was made without the
    // device's MAC and belongs to no device.
    bool mac_unknown() const;
    // (match, the backup's MAC as recorded or nothing); no recorded MAC matches nothing.
    std::pair<bool, std::optional<QString>> match_mac(const QString& device_mac) const;
    // Whether an image of `size` bytes disagrees with the Backup Size recorded ("N bytes" or
    // "N"); a set that records none disagrees with nothing.
    bool size_differs(qint64 size) const;
    // Whether `digest` disagrees with the recorded MD5 Checksum, ignoring letter case; a set
    // that records none disagrees with nothing.
    bool md5_differs(const QString& digest) const;

private:
    QMap<QString, QString> values_;
    bool blank_ = false;
};

// What a set's device notes (device_notes.txt) say: the facts about the device beyond the
// information file's fixed lines. A set written before the notes existed may carry the flash
// encryption line inside its information file instead; it is read the same.
struct SetNotes {
    bool flash_encryption = false; // the flash was encrypted when it was read
    QStringList lines;             // each note as the file words it, for display
};

// What the information file of a new set records.
struct SetRecord {
    ChipInfo chip;
    QString image_name;
    qint64 size = 0;
    QString md5;
    QString port;
    // The whole part, when the loader reached only the first `size` bytes of it.
    std::optional<qint64> part_size;
};

class BackupSet {
public:
    static const QString INFO_FILE_NAME;  // "backup_info.txt"
    static const QString IMAGE_FILE_NAME; // "firmware_full.bin"
    static const QString NOTES_FILE_NAME; // "device_notes.txt"
    // A real information file is under 1 KiB; anything far larger is not one and is not read.
    static constexpr qint64 INFO_FILE_READ_CAP = 64 * 1024;
    // A whole-flash image is at most this large; anything larger is not one (and is not read
    // whole into memory).
    static constexpr qint64 IMAGE_CAP = qint64(256) * 1024 * 1024;

    explicit BackupSet(QString folder) : folder_(std::move(folder)) {}
    // The set whose folder holds the file at `path`.
    static BackupSet containing(const QString& path);

    // Makes a new, private set folder in `root` named `name`, or, when that name is taken,
    // `name_2` to `name_{suffixes}`: each by one mkdir, so two backups never share one and a
    // folder already there is never written into. Throws CoreError naming the cause.
    static BackupSet create_new(const QString& root, const QString& name, int suffixes);

    QString folder() const { return folder_; }
    QString name() const;
    QString image_path() const;
    QString info_path() const;
    QString notes_path() const;

    // Whether the information file exists at all (a dangling link counts as missing).
    bool info_exists() const;
    // The information file's values. Throws CoreError naming why it cannot be read (not a
    // regular file, too large, binary, not UTF-8, a read error). Writes no console line.
    SetInfo read_info() const;
    // The values; nothing when the file is missing or cannot be read. With `tell_console`, a
    // file that cannot be read writes "Failed to read backup info: {why}" to the console.
    std::optional<SetInfo> info(bool tell_console = false) const;
    // Why info() gives nothing, as a sentence naming the file and the folder; nothing when it
    // reads.
    std::optional<QString> info_problem() const;

    // Writes the information file (25 lines, the platform's line ends, created private).
    // Throws CoreError.
    static void write_info(const QString& info_path, const SetRecord& record);
    // Writes device_notes.txt into `folder` when the record has anything beyond the information
    // file's lines to say (flash encryption, a flash larger than the loader reaches, a flash
    // size only assumed); writes nothing otherwise. Throws CoreError.
    static void write_notes(const QString& folder, const SetRecord& record);
    // The set's notes; empty when it has none or they cannot be read. Writes no console line.
    SetNotes notes() const;

    // The whole file at `image_path`, which has `size` bytes. Throws CoreError "Cannot read
    // ...", or "The image file ... changed while it was read" when it no longer has `size`.
    static QByteArray read_image(const QString& image_path, qint64 size);

private:
    QString folder_;
};

// 32 lower-case hex digits.
QString digest_hex(const QByteArray& data);

} // namespace orvanta
