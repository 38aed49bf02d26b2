#pragma once
// What the two stub write paths (FlashWriter's runs and DifferentialWriter's regions) share: how
// a block's reply is judged, which failures may be sent again, bringing the line back in step,
// and the proof that the flash holds what was written. Used from the connection's thread.

#include "bootloader/flash/recovery.h"
#include "bootloader/loader/device.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace orvanta::write_steps {

// A step whose reply was lost or damaged on the line, or that the chip reports as failed, is
// taken this many times in all.
constexpr int ATTEMPTS = 3;

// The chip's report that an erase or a write failed in the flash itself: the stubs' 0xC4 (SPI
// flash operation failed) and 0xC5 (unlock failed), the legacy stub's erase codes 0x34 to 0x37,
// the ROM's 0x08 (flash write error). Such a step may succeed when taken again from the start of
// its region; a refusal of the request itself (unknown command, wrong length) would not.
class FlashOperationFailed : public BootloaderError {
public:
    using BootloaderError::BootloaderError;
};
bool flash_failure(const protocol::Status& status);
// Throws FlashOperationFailed for a flash failure `status`, else the chip's refusal, with `text`.
[[noreturn]] void fail(const protocol::Status& status, const QString& text, protocol::Op op,
                       std::uint32_t at);

// Whether every byte is 0xFF, what erased flash holds.
bool all_blank(const QByteArray& data);

// Whether a failed step may be taken again once the line is in step: the request or its reply
// was lost or damaged, or the chip stopped answering for a moment.
bool may_send_again(const BootloaderError& e);
// Whether a failed write step may be taken again with its region: may_send_again, or the chip
// reported the erase or the write as failed.
bool may_take_again(const BootloaderError& e);

// The error that ends a write after `attempts` tries at `at` (nothing: the whole flash) that all
// failed, the last with `last`. `what` names the step ("Writing flash", "Erasing the flash"). A
// failure the chip kept reporting keeps its kind and says what to do; one the line kept causing
// is DamagedReply.
BootloaderError repeated_failure(const QString& what, std::optional<std::uint32_t> at, int attempts,
                                 const BootloaderError& last);

// Throws for a FLASH_DATA or FLASH_DEFL_DATA reply that is not Ok: DamagedReply when the block
// or its reply was damaged on the line (the chip did not write it), else FlashOperationFailed.
// `at` is the flash offset the block stands for, in the texts.
void check_block_reply(const Device& device, const protocol::Status& status, std::uint32_t at);

// Discards what is left on the line and syncs again; throws LinkLost ("The chip on <port>
// stopped answering while <why> at <at>…") when the chip does not answer.
void resync(Device& device, Recovery& recovery, std::uint32_t at, const QString& why);

// Ends a stub write with FLASH_END(1) (FLASH_DEFL_END(1) after compressed blocks), whose reply
// comes once the last block is really written, with the final status. True when that status came
// back Ok; false when the line lost or damaged the reply (the line is re-synced, and the chip's
// digest of what was written has to tell). Throws for a failed final status ("Writing flash at
// <at> failed: ..."): `at` is where the last write began.
bool end_stream(Device& device, Recovery& recovery, bool compressed, std::uint32_t at);

// The error for a range whose chip digest is not the digest of what was written.
BootloaderError not_written(std::uint32_t offset, std::uint32_t length, const QByteArray& chip_md5,
                            const QByteArray& expected_md5);

} // namespace orvanta::write_steps
