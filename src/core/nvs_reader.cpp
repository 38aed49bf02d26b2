#include "core/nvs_reader.h"

#include <QCryptographicHash>
#include <QHash>
#include <QMap>
#include <QStringDecoder>

#include <algorithm>
#include <array>

namespace orvanta {

namespace {

// The page layout.
constexpr std::uint32_t HEADER_SIZE = 32;
constexpr std::uint32_t BITMAP_OFFSET = 32;
constexpr std::uint32_t FIRST_ENTRY_OFFSET = 64;
constexpr std::uint32_t ENTRY_SIZE = 32;
constexpr int ENTRIES_PER_PAGE = 126;

// Page states: each step clears more bits, so a page moves on without an erase.
constexpr std::uint32_t PAGE_EMPTY = 0xFFFFFFFF;
constexpr std::uint32_t PAGE_ACTIVE = 0xFFFFFFFE;
constexpr std::uint32_t PAGE_FULL = 0xFFFFFFFC;
constexpr std::uint32_t PAGE_FREEING = 0xFFFFFFF8;
constexpr std::uint32_t PAGE_CORRUPT = 0xFFFFFFF0;

// The header's version byte counts down from 0xFF.
constexpr std::uint8_t VERSION_1 = 0xFF;
constexpr std::uint8_t VERSION_2 = 0xFE;

// Entry states in the bitmap, two bits per entry, the lowest pair for entry 0.
constexpr int ENTRY_EMPTY = 3;
constexpr int ENTRY_WRITTEN = 2;
constexpr int ENTRY_ERASED = 0;

// Entry types.
constexpr std::uint8_t TYPE_U8 = 0x01;
constexpr std::uint8_t TYPE_I8 = 0x11;
constexpr std::uint8_t TYPE_U16 = 0x02;
constexpr std::uint8_t TYPE_I16 = 0x12;
constexpr std::uint8_t TYPE_U32 = 0x04;
constexpr std::uint8_t TYPE_I32 = 0x14;
constexpr std::uint8_t TYPE_U64 = 0x08;
constexpr std::uint8_t TYPE_I64 = 0x18;
constexpr std::uint8_t TYPE_STRING = 0x21;
constexpr std::uint8_t TYPE_BLOB = 0x41; // version 1: the whole blob in one page
constexpr std::uint8_t TYPE_BLOB_DATA = 0x42;
constexpr std::uint8_t TYPE_BLOB_INDEX = 0x48;

// Namespace entries live in namespace index 0; 0xFF is never a namespace.
constexpr std::uint8_t NAMESPACE_OF_NAMESPACES = 0;
constexpr std::uint8_t NO_NAMESPACE = 0xFF;

std::uint32_t crc32_table(std::uint32_t i) {
    static const std::array<std::uint32_t, 256> TABLE = [] {
        std::array<std::uint32_t, 256> table{};
        for (std::uint32_t n = 0; n < 256; ++n) {
            std::uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[n] = c;
        }
        return table;
    }();
    return TABLE[i & 0xFF];
}

// NVS's CRC32: the reflected CRC-32 polynomial as the ROM's esp_rom_crc32_le(UINT32_MAX, ...)
// computes it (the register starts at 0 and is inverted at the end).
std::uint32_t nvs_crc32(QByteArrayView first, QByteArrayView second = {}) {
    std::uint32_t crc = 0;
    for (const QByteArrayView part : {first, second}) {
        for (const char c : part) {
            crc = crc32_table(crc ^ std::uint8_t(c)) ^ (crc >> 8);
        }
    }
    return ~crc;
}

std::uint64_t little_endian(QByteArrayView bytes, qsizetype at, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | std::uint8_t(bytes[at + i]);
    }
    return value;
}

QString hex(std::uint64_t value, int digits = 0) {
    return QStringLiteral("0x%1").arg(value, digits, 16, QLatin1Char('0'));
}

struct IntegerType {
    std::uint8_t code;
    NvsType type;
    int width;
};
constexpr std::array<IntegerType, 8> INTEGER_TYPES{{{TYPE_U8, NvsType::U8, 1},
                                                    {TYPE_I8, NvsType::I8, 1},
                                                    {TYPE_U16, NvsType::U16, 2},
                                                    {TYPE_I16, NvsType::I16, 2},
                                                    {TYPE_U32, NvsType::U32, 4},
                                                    {TYPE_I32, NvsType::I32, 4},
                                                    {TYPE_U64, NvsType::U64, 8},
                                                    {TYPE_I64, NvsType::I64, 8}}};

// One entry (with its span) as it lies in a page, before namespaces and blobs are resolved.
struct Item {
    std::uint32_t sequence = 0; // its page's
    std::uint32_t offset = 0;
    std::uint8_t ns = 0;
    std::uint8_t type = 0;
    std::uint8_t chunk = 0xFF;
    QString key;
    std::uint64_t integer = 0;
    QByteArray bytes;
    // blob_idx
    std::uint32_t blob_size = 0;
    std::uint8_t chunk_count = 0;
    std::uint8_t chunk_start = 0;
};

class Reader {
public:
    explicit Reader(QByteArrayView partition) : _partition(partition) {}

    NvsReport read() {
        _report.blank = std::all_of(_partition.begin(), _partition.end(),
                                    [](char c) { return std::uint8_t(c) == 0xFF; });
        if (_report.blank) {
            return _report;
        }
        const qsizetype pages = _partition.size() / NVS_PAGE_SIZE;
        if (_partition.size() % NVS_PAGE_SIZE != 0) {
            _problem(std::uint32_t(pages * NVS_PAGE_SIZE),
                     QStringLiteral("the partition ends inside a page: its last %1 bytes are "
                                    "not read")
                         .arg(_partition.size() % NVS_PAGE_SIZE));
        }
        // Pages are read in the order of their sequence numbers: a later copy of a key wins.
        QList<std::pair<std::uint32_t, qsizetype>> used;
        for (qsizetype p = 0; p < pages; ++p) {
            if (const auto sequence = _page_header(p)) {
                used.append({*sequence, p});
            }
        }
        std::stable_sort(used.begin(), used.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [sequence, page] : used) {
            _read_entries(page, sequence);
        }
        if (_sound_entries == 0 && _damaged_entries > 0) {
            // NVS encryption leaves the page headers and bitmaps plain and encrypts the entries.
            _problem(0, QStringLiteral("no entry reads although the page headers do: the "
                                       "partition is probably encrypted (NVS encryption), so "
                                       "its keys can only be read on the device"));
        }
        _resolve();
        return _report;
    }

private:
    void _problem(std::uint32_t offset, const QString& text) {
        _report.problems.append({offset, text});
    }

    // The page's sequence number when its entries are to be read.
    std::optional<std::uint32_t> _page_header(qsizetype page) {
        const auto base = std::uint32_t(page * NVS_PAGE_SIZE);
        const QByteArrayView bytes = _partition.sliced(base, NVS_PAGE_SIZE);
        const auto state = std::uint32_t(little_endian(bytes, 0, 4));
        if (state == PAGE_EMPTY) {
            // An empty page holds nothing; one that is not erased throughout was left so by an
            // interrupted erase or write, and NVS treats it as corrupt.
            if (!std::all_of(bytes.begin(), bytes.end(),
                             [](char c) { return std::uint8_t(c) == 0xFF; })) {
                _problem(base, QStringLiteral("page %1 is marked empty but is not erased: "
                                              "skipped")
                                   .arg(page));
            }
            return std::nullopt;
        }
        if (state != PAGE_ACTIVE && state != PAGE_FULL && state != PAGE_FREEING) {
            _problem(base, state == PAGE_CORRUPT
                               ? QStringLiteral("page %1 is marked corrupt: skipped").arg(page)
                               : QStringLiteral("page %1 has the state %2, which NVS does not "
                                                "use: skipped")
                                     .arg(page)
                                     .arg(hex(state, 8)));
            return std::nullopt;
        }
        const auto stored = std::uint32_t(little_endian(bytes, 28, 4));
        if (nvs_crc32(bytes.sliced(4, 24)) != stored) {
            _problem(base, QStringLiteral("page %1's header CRC32 is wrong: skipped").arg(page));
            return std::nullopt;
        }
        const auto version = std::uint8_t(bytes[8]);
        if (version != VERSION_1 && version != VERSION_2) {
            _problem(base, QStringLiteral("page %1 has the format version byte %2, which this "
                                          "reader does not know: skipped")
                               .arg(page)
                               .arg(hex(version, 2)));
            return std::nullopt;
        }
        _report.version = std::max(_report.version, version == VERSION_1 ? 1 : 2);
        return std::uint32_t(little_endian(bytes, 4, 4));
    }

    static int _entry_state(QByteArrayView page, int index) {
        return (std::uint8_t(page[BITMAP_OFFSET + index / 4]) >> ((index % 4) * 2)) & 3;
    }

    void _read_entries(qsizetype page_index, std::uint32_t sequence) {
        const auto base = std::uint32_t(page_index * NVS_PAGE_SIZE);
        const QByteArrayView page = _partition.sliced(base, NVS_PAGE_SIZE);
        // A run of entries with a wrong CRC is one problem: the data entries behind a damaged
        // header fail too.
        int bad_run_end = -1;
        qsizetype bad_run_problem = -1;
        int i = 0;
        while (i < ENTRIES_PER_PAGE) {
            const std::uint32_t offset = base + FIRST_ENTRY_OFFSET + std::uint32_t(i) * ENTRY_SIZE;
            const int state = _entry_state(page, i);
            if (state == ENTRY_EMPTY || state == ENTRY_ERASED) {
                ++i;
                continue;
            }
            if (state != ENTRY_WRITTEN) {
                _problem(offset, QStringLiteral("entry %1 of page %2 has an entry state NVS "
                                                "does not use: skipped")
                                     .arg(i)
                                     .arg(page_index));
                ++i;
                continue;
            }
            const QByteArrayView entry =
                page.sliced(FIRST_ENTRY_OFFSET + qsizetype(i) * ENTRY_SIZE, ENTRY_SIZE);
            const auto stored_crc = std::uint32_t(little_endian(entry, 4, 4));
            if (nvs_crc32(entry.first(4), entry.sliced(8, 24)) != stored_crc) {
                ++_damaged_entries;
                if (bad_run_end == i && bad_run_problem >= 0) {
                    _report.problems[bad_run_problem].problem =
                        QStringLiteral("entries %1 to %2 of page %3 have a wrong CRC32: skipped")
                            .arg((_report.problems[bad_run_problem].offset - base -
                                  FIRST_ENTRY_OFFSET) /
                                 ENTRY_SIZE)
                            .arg(i)
                            .arg(page_index);
                } else {
                    bad_run_problem = _report.problems.size();
                    _problem(offset, QStringLiteral("entry %1 of page %2 has a wrong CRC32: "
                                                    "skipped")
                                         .arg(i)
                                         .arg(page_index));
                }
                bad_run_end = i + 1;
                ++i;
                continue;
            }
            const int span = std::uint8_t(entry[2]);
            if (span < 1 || span > ENTRIES_PER_PAGE - i) {
                _problem(offset, QStringLiteral("entry %1 of page %2 claims a span of %3 "
                                                "entries, which the page cannot hold: skipped")
                                     .arg(i)
                                     .arg(page_index)
                                     .arg(span));
                ++i;
                continue;
            }
            ++_sound_entries;
            _read_item(page, page_index, i, span, sequence);
            i += span;
        }
    }

    void _read_item(QByteArrayView page, qsizetype page_index, int index, int span,
                    std::uint32_t sequence) {
        const auto base = std::uint32_t(page_index * NVS_PAGE_SIZE);
        const std::uint32_t offset = base + FIRST_ENTRY_OFFSET + std::uint32_t(index) * ENTRY_SIZE;
        const QByteArrayView entry =
            page.sliced(FIRST_ENTRY_OFFSET + qsizetype(index) * ENTRY_SIZE, ENTRY_SIZE);
        const auto where = [&] {
            return QStringLiteral("entry %1 of page %2").arg(index).arg(page_index);
        };
        Item item;
        item.sequence = sequence;
        item.offset = offset;
        item.ns = std::uint8_t(entry[0]);
        item.type = std::uint8_t(entry[1]);
        item.chunk = std::uint8_t(entry[3]);
        const QByteArrayView key_field = entry.sliced(8, 16);
        const qsizetype key_length = key_field.indexOf('\0');
        if (key_length <= 0) {
            _problem(offset,
                     key_length == 0
                         ? QStringLiteral("%1 has an empty key: skipped").arg(where())
                         : QStringLiteral("%1's key has no terminating NUL: skipped").arg(where()));
            return;
        }
        item.key = QString::fromUtf8(key_field.first(key_length));
        const QByteArrayView data = entry.sliced(24, 8);

        for (const IntegerType& integer : INTEGER_TYPES) {
            if (integer.code == item.type) {
                std::uint64_t value = little_endian(data, 0, integer.width);
                if (nvs_type_is_signed(integer.type) && integer.width < 8 &&
                    (value >> (integer.width * 8 - 1)) != 0) {
                    value |= ~std::uint64_t(0) << (integer.width * 8);
                }
                item.integer = value;
                _items.append(item);
                return;
            }
        }
        switch (item.type) {
        case TYPE_STRING:
        case TYPE_BLOB:
        case TYPE_BLOB_DATA: {
            const auto size = std::uint32_t(little_endian(data, 0, 2));
            if (size > std::uint32_t(span - 1) * ENTRY_SIZE) {
                _problem(offset, QStringLiteral("%1 (%2) claims %3 bytes of data, more than "
                                                "its %4 entries hold: skipped")
                                     .arg(where(), item.key)
                                     .arg(size)
                                     .arg(span - 1));
                return;
            }
            for (int k = index + 1; k < index + span; ++k) {
                if (_entry_state(page, k) != ENTRY_WRITTEN) {
                    _problem(offset, QStringLiteral("%1 (%2): a data entry of its span is not "
                                                    "marked written: skipped")
                                         .arg(where(), item.key));
                    return;
                }
            }
            const QByteArrayView bytes =
                page.sliced(FIRST_ENTRY_OFFSET + qsizetype(index + 1) * ENTRY_SIZE, size);
            if (nvs_crc32(bytes) != std::uint32_t(little_endian(data, 4, 4))) {
                _problem(offset, QStringLiteral("%1 (%2): the CRC32 of its data is wrong: "
                                                "skipped")
                                     .arg(where(), item.key));
                return;
            }
            item.bytes = bytes.toByteArray();
            if (item.type == TYPE_STRING) {
                if (item.bytes.isEmpty() || item.bytes.back() != '\0') {
                    _problem(offset, QStringLiteral("%1 (%2): the string has no terminating "
                                                    "NUL: skipped")
                                         .arg(where(), item.key));
                    return;
                }
                item.bytes.chop(1);
            }
            _items.append(item);
            return;
        }
        case TYPE_BLOB_INDEX:
            item.blob_size = std::uint32_t(little_endian(data, 0, 4));
            item.chunk_count = std::uint8_t(data[4]);
            item.chunk_start = std::uint8_t(data[5]);
            _items.append(item);
            return;
        default:
            _problem(offset, QStringLiteral("%1 (%2) has the type %3, which NVS does not use: "
                                            "skipped")
                                 .arg(where(), item.key, hex(item.type, 2)));
            return;
        }
    }

    // Namespaces by index, the latest copy of each key, blobs gathered from their chunks.
    void _resolve() {
        QMap<std::uint8_t, QString> namespaces;
        QList<const Item*> values;
        // The latest blob_data of each (namespace, key, chunk).
        QHash<QString, const Item*> chunks;
        const auto identity = [](const Item& item) {
            return QString::number(item.ns) + QLatin1Char('/') + item.key;
        };
        for (const Item& item : std::as_const(_items)) {
            if (item.ns == NAMESPACE_OF_NAMESPACES) {
                if (item.type != TYPE_U8) {
                    _problem(item.offset, QStringLiteral("namespace entry %1 is not of type "
                                                         "u8: skipped")
                                              .arg(item.key));
                    continue;
                }
                const auto index = std::uint8_t(item.integer);
                if (index == NAMESPACE_OF_NAMESPACES || index == NO_NAMESPACE) {
                    _problem(item.offset, QStringLiteral("namespace %1 has the index %2, which "
                                                         "no namespace can have: skipped")
                                              .arg(item.key)
                                              .arg(index));
                    continue;
                }
                namespaces[index] = item.key;
                if (!_report.namespaces.contains(item.key)) {
                    _report.namespaces.append(item.key);
                }
                continue;
            }
            if (item.type == TYPE_BLOB_DATA) {
                chunks[identity(item) + QLatin1Char('#') + QString::number(item.chunk)] = &item;
                continue;
            }
            values.append(&item);
        }

        // A key written again leaves its older copy until the write completes: the newer one
        // (later page, later entry) is the value.
        QHash<QString, qsizetype> latest;
        QList<const Item*> kept;
        for (const Item* item : values) {
            const QString id = identity(*item);
            if (const auto found = latest.constFind(id); found != latest.constEnd()) {
                kept[*found] = nullptr;
            }
            latest[id] = kept.size();
            kept.append(item);
        }
        for (const Item* item : kept) {
            if (item == nullptr) {
                continue;
            }
            const auto ns = namespaces.constFind(item->ns);
            if (ns == namespaces.constEnd()) {
                _problem(item->offset, QStringLiteral("key %1 lies in namespace index %2, which "
                                                      "no namespace entry names: skipped")
                                           .arg(item->key)
                                           .arg(item->ns));
                continue;
            }
            NvsEntry entry;
            entry.namespace_name = *ns;
            entry.key = item->key;
            entry.offset = item->offset;
            if (item->type == TYPE_BLOB_INDEX) {
                entry.type = NvsType::Blob;
                bool whole = true;
                for (int c = 0; c < item->chunk_count && whole; ++c) {
                    const auto chunk = chunks.constFind(identity(*item) + QLatin1Char('#') +
                                                        QString::number(item->chunk_start + c));
                    if (chunk == chunks.constEnd()) {
                        _problem(item->offset, QStringLiteral("blob %1/%2: chunk %3 of %4 is "
                                                              "missing: skipped")
                                                   .arg(*ns, item->key)
                                                   .arg(c + 1)
                                                   .arg(item->chunk_count));
                        whole = false;
                    } else {
                        entry.bytes += (*chunk)->bytes;
                    }
                }
                if (!whole) {
                    continue;
                }
                if (std::uint32_t(entry.bytes.size()) != item->blob_size) {
                    _problem(item->offset, QStringLiteral("blob %1/%2: its index says %3 bytes, "
                                                          "its chunks hold %4: skipped")
                                               .arg(*ns, item->key)
                                               .arg(item->blob_size)
                                               .arg(entry.bytes.size()));
                    continue;
                }
            } else if (item->type == TYPE_STRING) {
                entry.type = NvsType::String;
                entry.bytes = item->bytes;
            } else if (item->type == TYPE_BLOB) {
                entry.type = NvsType::Blob;
                entry.bytes = item->bytes;
            } else {
                for (const IntegerType& integer : INTEGER_TYPES) {
                    if (integer.code == item->type) {
                        entry.type = integer.type;
                    }
                }
                entry.integer = item->integer;
            }
            _report.entries.append(entry);
        }
    }

    QByteArrayView _partition;
    NvsReport _report;
    QList<Item> _items;
    int _sound_entries = 0;   // entries whose CRC32 is right
    int _damaged_entries = 0; // written entries whose CRC32 is wrong
};

void escape_into(QString& out, char32_t c) {
    switch (c) {
    case U'"':
        out += QStringLiteral("\\\"");
        return;
    case U'\\':
        out += QStringLiteral("\\\\");
        return;
    case U'\n':
        out += QStringLiteral("\\n");
        return;
    case U'\r':
        out += QStringLiteral("\\r");
        return;
    case U'\t':
        out += QStringLiteral("\\t");
        return;
    default:
        break;
    }
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
        out += QStringLiteral("\\x%1").arg(std::uint32_t(c), 2, 16, QLatin1Char('0'));
    } else {
        out += QString::fromUcs4(&c, 1);
    }
}

QString escaped(QByteArrayView bytes) {
    QString out;
    auto decoder = QStringDecoder(QStringDecoder::Utf8);
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        // Not UTF-8: every byte that is not printable ASCII is shown by its code.
        for (const char byte : bytes) {
            const auto b = std::uint8_t(byte);
            if (b >= 0x80) {
                out += QStringLiteral("\\x%1").arg(b, 2, 16, QLatin1Char('0'));
            } else {
                escape_into(out, b);
            }
        }
        return out;
    }
    for (const char32_t c : text.toUcs4()) {
        escape_into(out, c);
    }
    return out;
}

} // namespace

QString nvs_type_name(NvsType type) {
    switch (type) {
    case NvsType::U8:
        return QStringLiteral("u8");
    case NvsType::I8:
        return QStringLiteral("i8");
    case NvsType::U16:
        return QStringLiteral("u16");
    case NvsType::I16:
        return QStringLiteral("i16");
    case NvsType::U32:
        return QStringLiteral("u32");
    case NvsType::I32:
        return QStringLiteral("i32");
    case NvsType::U64:
        return QStringLiteral("u64");
    case NvsType::I64:
        return QStringLiteral("i64");
    case NvsType::String:
        return QStringLiteral("string");
    case NvsType::Blob:
        return QStringLiteral("blob");
    }
    return {};
}

bool nvs_type_is_integer(NvsType type) {
    return type != NvsType::String && type != NvsType::Blob;
}

bool nvs_type_is_signed(NvsType type) {
    return type == NvsType::I8 || type == NvsType::I16 || type == NvsType::I32 ||
           type == NvsType::I64;
}

bool NvsEntry::same_value(const NvsEntry& other) const {
    return type == other.type && integer == other.integer && bytes == other.bytes;
}

NvsReport read_nvs(QByteArrayView partition) {
    return Reader(partition).read();
}

bool is_nvs_partition(const PartitionEntry& entry) {
    return entry.type == 0x01 && entry.subtype == 0x02;
}

QList<NvsPartition> read_image_nvs(const PartitionTable& table, QByteArrayView image) {
    QList<NvsPartition> partitions;
    for (const PartitionEntry& entry : table.entries) {
        if (!is_nvs_partition(entry)) {
            continue;
        }
        NvsPartition partition{entry.name, entry.offset, entry.size, {}};
        if (entry.offset >= std::uint64_t(image.size())) {
            partition.report.problems.append(
                {0, QStringLiteral("the partition lies past the image's end: not read")});
        } else {
            const qsizetype length =
                qsizetype(std::min<std::uint64_t>(entry.size, image.size() - entry.offset));
            partition.report = read_nvs(image.sliced(entry.offset, length));
            if (length < qsizetype(entry.size)) {
                // Only part of it is in the image: erased bytes there say nothing of the rest.
                partition.report.blank = false;
                partition.report.problems.append(
                    {std::uint32_t(length),
                     QStringLiteral("the partition runs past the image's end: read as far as "
                                    "the image goes")});
            }
        }
        partitions.append(partition);
    }
    return partitions;
}

bool nvs_key_is_secret(const QString& key) {
    for (const char* word : {"pass", "psk", "secret", "token"}) {
        if (key.contains(QLatin1String(word), Qt::CaseInsensitive)) {
            return true;
        }
    }
    return false;
}

QString nvs_value_text(const NvsEntry& entry) {
    if (nvs_type_is_integer(entry.type)) {
        return nvs_type_is_signed(entry.type) ? QString::number(entry.signed_value())
                                              : QString::number(entry.integer);
    }
    if (entry.type == NvsType::String) {
        return QLatin1Char('"') + escaped(entry.bytes) + QLatin1Char('"');
    }
    const QByteArray digest = QCryptographicHash::hash(entry.bytes, QCryptographicHash::Md5);
    QString text = QStringLiteral("%1 bytes, MD5 %2")
                       .arg(entry.bytes.size())
                       .arg(QString::fromLatin1(digest.toHex()));
    if (!entry.bytes.isEmpty()) {
        text += QStringLiteral(", ") +
                QString::fromLatin1(
                    entry.bytes.first(std::min<qsizetype>(32, entry.bytes.size())).toHex());
        if (entry.bytes.size() > 32) {
            text += QStringLiteral("...");
        }
    }
    return text;
}

QString nvs_shown_value(const NvsEntry& entry, bool reveal) {
    return !reveal && nvs_key_is_secret(entry.key) ? NVS_HIDDEN : nvs_value_text(entry);
}

QString nvs_name_text(const QString& name) {
    return escaped(name.toUtf8());
}

QList<NvsChange> nvs_changes(const NvsReport& before, const NvsReport& after) {
    const auto id = [](const NvsEntry& entry) {
        return std::make_pair(entry.namespace_name, entry.key);
    };
    QMap<std::pair<QString, QString>, const NvsEntry*> old_entries;
    for (const NvsEntry& entry : before.entries) {
        old_entries[id(entry)] = &entry;
    }
    QList<NvsChange> changes;
    QMap<std::pair<QString, QString>, bool> seen;
    for (const NvsEntry& entry : after.entries) {
        seen[id(entry)] = true;
        const auto old = old_entries.constFind(id(entry));
        if (old == old_entries.constEnd()) {
            changes.append(
                {NvsChange::Added, entry.namespace_name, entry.key, std::nullopt, entry});
        } else if (!(*old)->same_value(entry)) {
            changes.append({NvsChange::Changed, entry.namespace_name, entry.key, **old, entry});
        }
    }
    for (const NvsEntry& entry : before.entries) {
        if (!seen.contains(id(entry))) {
            changes.append(
                {NvsChange::Removed, entry.namespace_name, entry.key, entry, std::nullopt});
        }
    }
    return changes;
}

QString nvs_change_text(const NvsChange& change, bool reveal) {
    const QString name = nvs_name_text(change.name());
    const auto shown = [reveal](const NvsEntry& entry) {
        return nvs_shown_value(entry, reveal);
    };
    switch (change.kind) {
    case NvsChange::Added:
        return QStringLiteral("%1 added: %2").arg(name, shown(*change.after));
    case NvsChange::Removed:
        return QStringLiteral("%1 removed (was %2)").arg(name, shown(*change.before));
    case NvsChange::Changed:
        if (change.before->type != change.after->type) {
            return QString::fromUtf8("%1 changed: %2 %3 \u2192 %4 %5")
                .arg(name, nvs_type_name(change.before->type), shown(*change.before),
                     nvs_type_name(change.after->type), shown(*change.after));
        }
        return QString::fromUtf8("%1 changed: %2 \u2192 %3")
            .arg(name, shown(*change.before), shown(*change.after));
    }
    return {};
}

NvsTotals nvs_totals(const QList<NvsPartition>& partitions) {
    NvsTotals totals;
    for (const NvsPartition& partition : partitions) {
        ++totals.partitions;
        totals.namespaces += int(partition.report.namespaces.size());
        totals.keys += int(partition.report.entries.size());
    }
    return totals;
}

QString nvs_counts_text(qsizetype namespaces, qsizetype keys) {
    return QStringLiteral("%1 %2, %3 %4")
        .arg(namespaces)
        .arg(namespaces == 1 ? QStringLiteral("namespace") : QStringLiteral("namespaces"))
        .arg(keys)
        .arg(keys == 1 ? QStringLiteral("key") : QStringLiteral("keys"));
}

} // namespace orvanta
