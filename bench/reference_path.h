#pragma once
// The path a general bootloader client takes for a whole-flash backup and restore, as the
// baseline the core's figures are measured against: connect and start the stub, raise the line
// to one given rate, then
// - backup: one READ_FLASH of the whole flash through the stub, checked against the MD5 that
//   ends the stream;
// - restore: the whole image as one zlib stream (FLASH_DEFL_BEGIN over its size, 16 KiB
//   blocks), the stub erasing ahead of its writes, then the chip's MD5 of the image.
// Nothing is skipped and nothing is retried. Built on the client's connection layer only.

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace orvanta::bench {

struct ReferenceResult {
    bool ok = false;
    QString error;
    QByteArray image; // the backup's bytes
};

ReferenceResult reference_backup(const QString& port, int baud, std::uint32_t flash_size);
ReferenceResult reference_restore(const QString& port, int baud, const QByteArray& image);

} // namespace orvanta::bench
