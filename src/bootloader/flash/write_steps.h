#pragma once
// What the two stub write paths (FlashWriter's runs and DifferentialWriter's regions) share: how
// a block's reply is judged, which failures may be sent again, bringing the line back in step,
// and the proof that the flash holds what was written. Used from the connection's thread.

#include "bootloader/flash/attempts.h"
#include "bootloader/flash/recovery.h"
#include "bootloader/loader/device.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace orvanta::write_steps {

// A step whose reply was lost or damaged on the line, or that the chip reports as failed, is
// taken this many times in all (the policy in attempts.h).
constexpr int ATTEMPTS = attempts::ATTEMPTS;

using attempts::FlashOperationFailed;
bool flash_failure(const protocol::Status& status);
// Throws FlashOperationFailed for a flash failure `status`, else the chip's refusal, with `text`.
[[noreturn]] void fail(const protocol::Status& status, const QString& text, protocol::Op op,
                       std::uint32_t at);

// Whether every byte is 0xFF, what erased flash holds.
bool all_blank(const QByteArray& data);

// Throws for a FLASH_DATA or FLASH_DEFL_DATA reply that is not Ok: DamagedReply when the block
// or its reply was damaged on the line (the chip did not write it), else FlashOperationFailed.
// `at` is the flash offset the block stands for, in the texts.
void check_block_reply(const Device& device, const protocol::Status& status, std::uint32_t at);

// Discards what is left on the line and syncs again; throws LinkLost ("The chip on <port>
// stopped answering while <why> at <at>…", with what to do) when the chip does not answer.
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
