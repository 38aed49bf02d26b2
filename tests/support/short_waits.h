#pragma once
// Sessions over the real serial path that give up on a silent chip sooner than the product: every
// wait for the chip's bytes is cut to a tenth, but never below SHORT_WAIT_FLOOR (a shorter wait
// stays as it is). The simulated chip answers within milliseconds, so what a test of a silent or
// faulty line checks (which error, what the flash holds, what was reported) is the same as with
// the real timeouts, without waiting them out. The commands' own timeouts stay as they are and
// the error texts name them; the pauses of the resets and the waits for a port are not cut.

#include "bootloader/link/serial_port.h"
#include "bootloader/session/serial_session.h"

#include <algorithm>
#include <memory>

namespace orvanta::testing {

// No wait for the chip is cut below this: a loaded machine's simulator still answers within it.
inline constexpr std::chrono::milliseconds SHORT_WAIT_FLOOR{500};

class ShortWaitLink final : public SerialLink {
public:
    explicit ShortWaitLink(std::unique_ptr<SerialLink> inner) : inner_(std::move(inner)) {}

    bool read_some(QByteArray& into, Clock::time_point deadline) override {
        const auto now = Clock::now();
        const auto wait = deadline - now;
        const auto cut = std::max<Clock::duration>(wait / 10, SHORT_WAIT_FLOOR);
        return inner_->read_some(into, wait > cut ? now + cut : deadline);
    }

    void open(int baud) override { inner_->open(baud); }
    void close() noexcept override { inner_->close(); }
    bool is_open() const override { return inner_->is_open(); }
    QString port_name() const override { return inner_->port_name(); }
    void set_baud(int baud) override { inner_->set_baud(baud); }
    int baud() const override { return inner_->baud(); }
    void write(const QByteArray& bytes) override { inner_->write(bytes); }
    std::optional<UsbId> usb_id() const override { return inner_->usb_id(); }
    QString usb_serial_number() const override { return inner_->usb_serial_number(); }
    bool present() const override { return inner_->present(); }
    bool set_dtr(bool asserted) override { return inner_->set_dtr(asserted); }
    bool set_rts(bool asserted) override { return inner_->set_rts(asserted); }
    bool set_dtr_rts(bool dtr, bool rts) override { return inner_->set_dtr_rts(dtr, rts); }
    void pause(std::chrono::milliseconds duration) override { inner_->pause(duration); }

private:
    std::unique_ptr<SerialLink> inner_;
};

// `link` with its waits for the chip cut.
inline std::unique_ptr<SerialLink> short_waits(std::unique_ptr<SerialLink> link) {
    return std::make_unique<ShortWaitLink>(std::move(link));
}

// As session_factory(policy), over links whose waits for the chip are cut.
inline SessionFactory short_wait_factory(LinkPolicy policy = {}) {
    return [policy = std::move(policy)](const QString& port, int attempts,
                                        int baud) -> std::unique_ptr<BootloaderSession> {
        return SerialSession::connect(short_waits(make_serial_link(port)), attempts, baud, policy);
    };
}

} // namespace orvanta::testing
