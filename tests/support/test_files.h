#pragma once
// File and data helpers shared by the tests that write backup sets and compare images.

#include <QByteArray>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <atomic>

namespace orvanta::testing {

inline QByteArray read_all(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool write_all(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

inline QString md5_hex(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// The raw 16-byte MD5 digest of `bytes`, as the chip's MD5 command gives it.
inline QByteArray md5(const QByteArray& bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5);
}

// `image` as the firmware_full.bin of a backup set in `folder` whose backup_info.txt records its
// size, MD5 and `mac`, as a backup of an ESP32-D0WD-V3 would. Returns the image's path.
inline QString write_recorded_set(const QString& folder, const QByteArray& image,
                                  const QString& mac) {
    const QDir dir(folder);
    const QString path = dir.filePath("firmware_full.bin");
    write_all(path, image);
    write_all(dir.filePath("backup_info.txt"),
              ("Orvanta Firmware Backup\nBackup Time: 2026-03-07 09:05:00 \nChip Type: "
               "ESP32-D0WD-V3 (revision v3.0)\nMAC Address: " +
               mac + "\nBackup Size: " + QString::number(image.size()) +
               " bytes\nMD5 Checksum: " + md5_hex(image) + "\n")
                  .toUtf8());
    return path;
}

// Seeded random bytes: content no compression shrinks, the same for the same seed.
inline QByteArray noise(qsizetype size, quint32 seed) {
    QByteArray out(size, '\0');
    QRandomGenerator g(seed);
    for (auto& c : out)
        c = char(g.bounded(256));
    return out;
}

// The backup-set folders directly inside `root`.
inline QStringList backup_sets(const QString& root) {
    return QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
}

// A path of this process's own for a simulated device's port (its symlink). Pseudo-terminal
// numbers are handed out again as soon as they are freed, to any process on the machine, so a
// client that reopens a vanished /dev/pts/N after a hang-up could reach another test's device.
// The name holds the process id too: the serial port's lock file is named after it.
inline QString private_port_path() {
    static QTemporaryDir dir;
    static std::atomic<int> count{0};
    return dir.filePath(
        QStringLiteral("sim-%1-%2").arg(QCoreApplication::applicationPid()).arg(++count));
}

// A deterministic flash content without long runs, different for each seed.
inline QByteArray pattern(qsizetype size, quint32 seed = 1) {
    QByteArray bytes(size, Qt::Uninitialized);
    quint32 x = 2463534242u ^ (seed * 2654435761u);
    for (qsizetype i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<char>(x);
    }
    return bytes;
}

// Data that compresses as firmware does (to a fraction of its size with zlib): words of 4 to 11
// bytes from a vocabulary of 64, different for each seed.
inline QByteArray code_like(qsizetype size, quint32 seed = 1) {
    QList<QByteArray> words;
    for (int i = 0; i < 64; ++i) {
        words.append(pattern(4 + (i * 7 + qsizetype(seed)) % 8, seed * 100 + quint32(i)));
    }
    const QByteArray choice = pattern(size / 4 + 1, seed + 7);
    QByteArray out;
    out.reserve(size + 16);
    for (qsizetype i = 0; out.size() < size; ++i) {
        out.append(words[std::uint8_t(choice[i % choice.size()]) % 64]);
    }
    out.truncate(size);
    return out;
}

} // namespace orvanta::testing
