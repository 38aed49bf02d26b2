#pragma once
// "What is wrong with this port": every check in the order a connection depends on them, each
// reported as it ends. The port is there; this user may open it; no other program holds it;
// what leads to the chip (the bridge, by its USB id); what the port carries at the connect rate
// without a reset and after each reset sequence; whether the ROM loader answers SYNC; the chip's
// facts; and the highest line rate the flasher stub holds. Blocking; nothing is written to the
// flash. The board is reset into its firmware at the end where its lines allow.

#include "bootloader/bootloader_session.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

namespace orvanta {

struct DoctorCheck {
    enum class Result { Passed, Failed, Skipped, Seen };
    QString name; // "port", "permission", "holder", "bridge", "listen", "sync", "chip", "rate"
    Result result = Result::Seen;
    QString text; // one line or paragraph: what was found
};

// "passed", "failed", "skipped", "seen".
QString result_name(DoctorCheck::Result result);

struct DoctorReport {
    QString port;
    std::vector<DoctorCheck> checks;
    bool answered = false; // the ROM loader (or a running stub) answered SYNC
    QString diagnosis;     // one paragraph on why not, when it did not
    QString chip;          // "ESP32-D0WD-V3 (revision v3.0)" once read
    QString mac_address;   // "24:0a:c4:12:34:56"
    std::optional<qint64> flash_size;
    std::optional<int> line_rate; // the stub's rate once it runs
};

struct DoctorOptions {
    int baud = LinkPolicy::CONNECT_BAUD;
    // How long the port is listened to, without a reset and after each one.
    std::chrono::milliseconds listen{1200};
    int sync_attempts = 3;
    // How sessions are opened (the product: open_session).
    SessionFactory open = open_session;
};

// Runs every check on `port`; `on_check` (may be empty) hears each as it ends. Never throws.
DoctorReport run_doctor(const QString& port, const DoctorOptions& options = {},
                        const std::function<void(const DoctorCheck&)>& on_check = {});

} // namespace orvanta
