#pragma once
// What a write of only the changed regions (BootloaderSession::write_image) reports as it goes
// and hands back: the chip's own digests of what the flash holds afterwards, so that the caller
// checks the result against its image itself instead of trusting the writer's word.

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <vector>

namespace orvanta {

// Called as a write_image goes through its image, with the image bytes settled so far (found
// as they are, or on the chip), in steps of 4096 bytes and in order. It may throw to stop the
// write there.
using WriteProgress = std::function<void(std::uint32_t done)>;

// What a write_image shows of the flash once it is done: digests the chip computed
// (SPI_FLASH_MD5), each of one range, taken after the write had reached that range. Their
// ranges do not overlap; with every region of the flash settled they cover all of it.
struct WriteProof {
    struct Digest {
        std::uint32_t offset = 0;
        std::uint32_t length = 0;
        QByteArray md5; // 16 raw bytes, as the chip sent them
        bool operator==(const Digest&) const = default;
    };
    std::vector<Digest> digests;

    // Whether the digests, in order of their offsets, cover [0, target.size()) without a gap and
    // each matches the MD5 of `target` over its range; a range past the end of `target` stands
    // for erased flash (0xFF).
    bool shows(const QByteArray& target) const;
};

} // namespace orvanta
