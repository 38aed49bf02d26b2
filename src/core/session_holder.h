#pragma once
// The session an operation talks through, and the ones it replaced (a ROM session after the
// stub took over): the replaced ones go only after the active one has closed the port they
// share, so no destructor touches the port while the active one uses it. Not thread-safe: one
// operation's thread owns it.

#include "bootloader/bootloader_session.h"

#include <memory>
#include <utility>
#include <vector>

namespace orvanta {

class SessionHolder {
public:
    // With `reset_when_done`, the destructor sends the device back to its firmware (for
    // operations that leave the flash as it was, whatever their outcome).
    explicit SessionHolder(bool reset_when_done = false) : reset_when_done_(reset_when_done) {}
    SessionHolder(const SessionHolder&) = delete;
    SessionHolder& operator=(const SessionHolder&) = delete;
    ~SessionHolder() { finish(reset_when_done_); }

    BootloaderSession* get() const { return active_.get(); }
    BootloaderSession* operator->() const { return active_.get(); }
    explicit operator bool() const { return static_cast<bool>(active_); }

    void replace(std::unique_ptr<BootloaderSession> session) {
        if (active_) {
            retired_.push_back(std::move(active_));
        }
        active_ = std::move(session);
    }

    // Closes the active session, after a best-effort reset when asked, then lets the others go.
    void finish(bool reset_device) noexcept {
        if (active_ && active_->is_open()) {
            if (reset_device) {
                try {
                    active_->hard_reset();
                } catch (...) {
                    // Leaving the chip in its loader is harmless; the close still happens.
                }
            }
            active_->close();
        }
        active_.reset();
        retired_.clear();
    }

private:
    bool reset_when_done_;
    std::unique_ptr<BootloaderSession> active_;
    std::vector<std::unique_ptr<BootloaderSession>> retired_;
};

// Replaces the session by the flasher stub's; false, with the session as it was, when the
// client could not start the stub while the ROM loader still answers: no reply, a damaged
// reply, a refusal, or no stub for the chip. Every other error goes on to the caller: a chip
// that answers nothing any more or a port that cannot be used leaves no direct mode to go on
// with, and a stop or an error from outside the client is no failed stub.
inline bool start_stub(SessionHolder& session) {
    std::unique_ptr<BootloaderSession> stub;
    try {
        stub = session->start_stub();
    } catch (const BootloaderError& error) {
        switch (error.kind()) {
        case ErrorKind::NoReply:
        case ErrorKind::DamagedReply:
        case ErrorKind::Refused:
        case ErrorKind::Unsupported:
            return false;
        case ErrorKind::PortUnavailable:
        case ErrorKind::LinkLost:
        case ErrorKind::Cancelled:
            break;
        }
        throw;
    }
    if (!stub) {
        return false;
    }
    session.replace(std::move(stub));
    return true;
}

} // namespace orvanta
