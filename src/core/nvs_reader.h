#pragma once
// What an NVS partition holds, read by ESP-IDF's published NVS format (versions 1 and 2): pages
// of 4 KiB, each a 32-byte header (state, sequence number, version, CRC32), a 32-byte bitmap of
// entry states and 126 entries of 32 bytes. Namespaces, integers, strings and blobs (single-page
// blobs of version 1, and version 2's blob_data chunks gathered by their blob_idx across pages)
// come out as typed entries; a page or entry whose state or CRC is wrong is named in a problem
// and skipped, and the rest is read. Pure functions over the bytes: no I/O, never an exception,
// never a read outside the bytes.

#include "core/image_inspect.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace orvanta {

constexpr std::uint32_t NVS_PAGE_SIZE = 4096;

enum class NvsType { U8, I8, U16, I16, U32, I32, U64, I64, String, Blob };

// "u8", "i8", "u16", "i16", "u32", "i32", "u64", "i64", "string", "blob".
QString nvs_type_name(NvsType type);
bool nvs_type_is_integer(NvsType type);
bool nvs_type_is_signed(NvsType type);

struct NvsEntry {
    QString namespace_name;
    QString key;
    NvsType type = NvsType::U8;
    // An integer's value: its bits zero-extended for the unsigned types, sign-extended (two's
    // complement) for the signed ones; read signed ones through signed_value().
    std::uint64_t integer = 0;
    QByteArray bytes;         // a string's bytes without its terminating NUL; a blob's bytes
    std::uint32_t offset = 0; // its (first) entry's place in the partition

    std::int64_t signed_value() const { return static_cast<std::int64_t>(integer); }
    // Same type and value.
    bool same_value(const NvsEntry& other) const;
};

struct NvsProblem {
    std::uint32_t offset = 0; // in the partition
    QString problem;          // one sentence
};

struct NvsReport {
    int version = 0;            // 1 or 2, from the pages in use; 0 when none is
    bool blank = false;         // every byte is 0xFF: the partition was never written
    QStringList namespaces;     // the namespaces defined, in flash order
    QList<NvsEntry> entries;    // in flash order (a version 2 blob where its index lies)
    QList<NvsProblem> problems; // in the order they were found
};

// Reads one NVS partition from its first byte. Bytes past the last whole page are named in a
// problem.
NvsReport read_nvs(QByteArrayView partition);

// The NVS partitions of a flash image: every data/nvs entry of its partition table, read from
// the image (a partition that runs past the image's end is read as far as it goes).
struct NvsPartition {
    QString name;
    std::uint32_t offset = 0; // in the flash
    std::uint32_t size = 0;
    NvsReport report;
};
QList<NvsPartition> read_image_nvs(const PartitionTable& table, QByteArrayView image);
// Whether a partition table entry is an NVS partition (type data, subtype nvs).
bool is_nvs_partition(const PartitionEntry& entry);

// Keys whose name holds pass, psk, secret or token (in any case) keep a secret: their values
// are shown as "(hidden)" unless revealed.
bool nvs_key_is_secret(const QString& key);
inline const QString NVS_HIDDEN = QStringLiteral("(hidden)");

// A value as a line shows it: an integer in decimal; a string in double quotes, with \", \\,
// \n, \r, \t and \xNN for the other control bytes and for bytes that are not UTF-8; a blob as
// "N bytes, MD5 <hex>, <first 32 bytes in hex>" (with "..." when there are more).
QString nvs_value_text(const NvsEntry& entry);
// The same, or "(hidden)" for a secret key unless `reveal`.
QString nvs_shown_value(const NvsEntry& entry, bool reveal);
// A key or namespace name with control bytes escaped as in strings.
QString nvs_name_text(const QString& name);

// What changed between two readings of the same NVS partition, by namespace and key.
struct NvsChange {
    enum Kind { Added, Removed, Changed };
    Kind kind = Changed;
    QString namespace_name;
    QString key;
    std::optional<NvsEntry> before; // Removed, Changed
    std::optional<NvsEntry> after;  // Added, Changed

    QString name() const { return namespace_name + QLatin1Char('/') + key; }
};
// In the order of `after`'s entries, then the removed ones in the order of `before`'s.
QList<NvsChange> nvs_changes(const NvsReport& before, const NvsReport& after);
// "wifi/ssid changed: "old" → "new"", "wifi/ssid added: "new"", "wifi/ssid removed (was "old")",
// with secrets hidden unless `reveal`.
QString nvs_change_text(const NvsChange& change, bool reveal = false);

// The totals the window shows of a set: namespaces and keys over every NVS partition.
struct NvsTotals {
    int partitions = 0;
    int namespaces = 0;
    int keys = 0;
};
NvsTotals nvs_totals(const QList<NvsPartition>& partitions);
// "3 namespaces, 17 keys", "1 namespace, 1 key".
QString nvs_counts_text(qsizetype namespaces, qsizetype keys);

} // namespace orvanta
