#pragma once
// What one connection knows of the chip's state: who answers on the line, what kind of port
// leads to it, and whether this session changed its flash. Device owns the one value and is the
// only one that changes it, through named steps; everyone else reads it.

#include "bootloader/link/reset.h"

namespace orvanta {

// Who answers requests on the connection.
enum class Answerer {
    Rom,      // the ROM loader
    Stub,     // the flasher stub, at the link's rate
    Firmware, // a reset since the download mode let the board run its firmware
    Nothing,  // the connection is closed
};

struct ChipState {
    Answerer answers = Answerer::Rom;
    PortKind port_kind = PortKind::Bridge;
    // We reset the board into the loader ourselves, so closing resets it into its firmware.
    bool reset_into_download = false;
    // An erase or a write went to the chip since this connection opened and the chip did not
    // refuse it unread: its answer, even a lost one, may stand for a changed flash. Kept through
    // the stub's start and every reconnect of the connection.
    bool flash_changed = false;
    // The ROM's boot message came after a reset or a reopen of this connection: a chip lost at
    // a rate the line does not carry can be reset and reached again.
    bool reset_works = false;

    bool stub() const { return answers == Answerer::Stub; }
    bool closed() const { return answers == Answerer::Nothing; }
};

} // namespace orvanta
