#include "bootloader/link/port_check.h"

#include "bootloader/link/port_access.h"
#include "bootloader/link/port_names.h"
#include "bootloader/link/reset.h"
#include "bootloader/link/rfc2217_link.h"
#include "bootloader/link/serial_port.h"
#include "bootloader/link/system_ports.h"
#include "bootloader/wire/errors.h"

#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace orvanta {

namespace {

// What is kept of each listen: a ROM banner and a firmware's first lines fit many times over.
constexpr int KEPT_BYTES = 4096;

HeardStep listen(SerialLink& link, const QString& step, bool reset_sent,
                 std::chrono::milliseconds how_long) {
    HeardStep heard;
    heard.step = step;
    heard.reset_sent = reset_sent;
    QByteArray bytes;
    const auto deadline = Clock::now() + how_long;
    while (Clock::now() < deadline) {
        QByteArray got;
        if (!link.read_some(got, deadline))
            break;
        heard.received += got.size();
        bytes.append(got);
        if (bytes.size() > KEPT_BYTES)
            bytes = bytes.right(KEPT_BYTES);
    }
    heard.heard = decode_boot_output(bytes, heard.received);
    return heard;
}

QString strategy_text(const ResetStrategy& strategy) {
    switch (strategy.kind) {
    case ResetKind::Classic:
        return QStringLiteral("after the classic reset (RTS to EN, DTR to BOOT, BOOT held %1 ms)")
            .arg(strategy.boot_hold.count());
    case ResetKind::UnixTight:
        return QStringLiteral("after the tight reset (both lines at once, BOOT held %1 ms)")
            .arg(strategy.boot_hold.count());
    case ResetKind::UsbSerialJtag:
        return QStringLiteral("after the USB-Serial/JTAG reset");
    }
    return {};
}

} // namespace

PortFacts look_at_port(const QString& port) {
    PortFacts facts;
    if (is_remote_port(port)) {
        // Its device, its rights and its holders are the serving machine's.
        facts.remote = true;
        facts.present = true;
        facts.bridge = QStringLiteral("a remote port (RFC 2217): its bridge is the serving "
                                      "machine's");
        return facts;
    }
    const QList<SystemPort> ports = system_ports();
    const SystemPort* listed = nullptr;
    for (const SystemPort& candidate : ports)
        if (candidate.is(port))
            listed = &candidate;
    const QFileInfo file(port);
    facts.present = listed != nullptr || (file.isAbsolute() && file.exists());
    if (listed && listed->vendor_id && listed->product_id)
        facts.usb_id = UsbId{*listed->vendor_id, *listed->product_id};
    facts.bridge = bridge_text(facts.usb_id);
    if (!facts.present)
        return facts;
#ifdef Q_OS_UNIX
    const QByteArray path = QFile::encodeName(file.exists() ? file.canonicalFilePath() : port);
    if (::access(path.constData(), R_OK | W_OK) != 0)
        facts.no_access = port_permission_text(port, installed_udev_rule(), file.group());
#endif
    facts.holders = port_holders(port);
    facts.lock = port_lock(port);
    if (facts.lock && facts.lock->pid &&
        !QFileInfo::exists(QStringLiteral("/proc/%1").arg(*facts.lock->pid)) &&
        QFileInfo::exists(QStringLiteral("/proc/self")))
        facts.lock.reset(); // its program has ended: a stale file, which Qt's serial port replaces
    return facts;
}

std::vector<HeardStep> listen_to_port(const QString& port, int baud,
                                      std::chrono::milliseconds how_long) {
    auto link = make_serial_link(port);
    link->open(baud);
    std::vector<HeardStep> steps;
    steps.push_back(
        listen(*link, QStringLiteral("at %1 baud, without a reset").arg(baud), false, how_long));
    const QString reopened = QStringLiteral(
        "after closing and opening the port again (it has no DTR/RTS lines to reset the chip)");
    for (const ResetStrategy& strategy : reset_strategies(port_kind(link->usb_id()))) {
        QString step = strategy_text(strategy);
        try {
            const bool reset = reset_into_download(*link, strategy);
            if (!reset) {
                // No modem lines (a pseudo-terminal, some CDC ports): what a reopen brings is
                // all a host can do; the board may reset on it.
                step = reopened;
                link->close();
                link->open(baud);
            }
            steps.push_back(listen(*link, step, reset, how_long));
            if (!reset)
                break;
        } catch (const BootloaderError& e) {
            if (e.kind() != ErrorKind::PortUnavailable)
                throw;
            // The chip's own USB port leaves with the chip's reset and comes back on its own.
            HeardStep gone;
            gone.step = step;
            gone.port_gone = true;
            steps.push_back(gone);
            return steps;
        }
    }
    link->close();
    return steps;
}

} // namespace orvanta
