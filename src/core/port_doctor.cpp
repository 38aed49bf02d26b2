#include "core/port_doctor.h"

#include "bootloader/api/port_check.h"
#include "core/utils.h"

namespace orvanta {

namespace {

using Result = DoctorCheck::Result;

QString mac_text(const QByteArray& mac) {
    QStringList parts;
    for (const char byte : mac)
        parts << QStringLiteral("%1").arg(std::uint8_t(byte), 2, 16, QLatin1Char('0'));
    return parts.join(QLatin1Char(':'));
}

// What one listen heard, in a line.
QString heard_text(const HeardStep& step) {
    const BootOutput& h = step.heard;
    if (step.port_gone)
        return QStringLiteral("%1: the port went away with the reset, as the chip's own USB port "
                              "does; it comes back once the chip has started")
            .arg(step.step);
    QString what;
    switch (h.heard) {
    case BootOutput::Heard::Nothing:
        what = QStringLiteral("nothing");
        break;
    case BootOutput::Heard::Unreadable:
        what = QStringLiteral("%1 unreadable bytes (a rate that does not match, or noise)")
                   .arg(h.bytes);
        break;
    case BootOutput::Heard::DownloadMode:
        what = QStringLiteral("the ROM's banner: download mode (boot:%1 %2, after rst:%3 %4)")
                   .arg(h.boot_code, h.boot_mode, h.reset_code, h.reset_reason);
        break;
    case BootOutput::Heard::FirmwareStarted:
        what =
            QStringLiteral("the ROM's banner: the firmware started (boot:%1 %2, after rst:%3 %4)")
                .arg(h.boot_code, h.boot_mode, h.reset_code, h.reset_reason);
        break;
    case BootOutput::Heard::OtherBootMode:
        what = QStringLiteral("the ROM's banner: an unsupported boot mode (boot:%1 %2)")
                   .arg(h.boot_code, h.boot_mode);
        break;
    case BootOutput::Heard::FirmwareText:
        what = QStringLiteral("a firmware's output (\"%1\")")
                   .arg(h.log_line.isEmpty() ? h.excerpt.right(60) : h.log_line);
        break;
    }
    // A firmware's own output already shows it runs; a loop, a crash or a brown-out is news.
    const QString state = firmware_state_text(h);
    if (!state.isEmpty() && (h.heard != BootOutput::Heard::FirmwareText || h.brownout || h.crashed))
        what += QStringLiteral(". ") + state;
    return QStringLiteral("%1: %2").arg(step.step, what);
}

} // namespace

QString result_name(DoctorCheck::Result result) {
    switch (result) {
    case Result::Passed:
        return QStringLiteral("passed");
    case Result::Failed:
        return QStringLiteral("failed");
    case Result::Skipped:
        return QStringLiteral("skipped");
    case Result::Seen:
        return QStringLiteral("seen");
    }
    return {};
}

DoctorReport run_doctor(const QString& port, const DoctorOptions& options,
                        const std::function<void(const DoctorCheck&)>& on_check) {
    DoctorReport report;
    report.port = port;
    const auto add = [&](const QString& name, Result result, const QString& text) {
        report.checks.push_back({name, result, text});
        if (on_check)
            on_check(report.checks.back());
    };
    const auto skip_rest = [&](const QStringList& names, const QString& why) {
        for (const QString& name : names)
            add(name, Result::Skipped, why);
    };
    try {
        const PortFacts facts = look_at_port(port);
        if (!facts.present) {
            report.diagnosis = QStringLiteral("Serial port %1 was not found: check that the board "
                                              "is plugged in with a data cable and that this is "
                                              "its name (orvanta-backup-cli ports lists the "
                                              "boards' ports)")
                                   .arg(port);
            add(QStringLiteral("port"), Result::Failed, report.diagnosis);
            skip_rest({"permission", "holder", "bridge", "listen", "sync", "chip", "rate"},
                      QStringLiteral("the port is not there"));
            return report;
        }
        add(QStringLiteral("port"), Result::Passed,
            facts.remote
                ? QStringLiteral("%1 is a remote port; it is reached when it is opened").arg(port)
                : QStringLiteral("%1 is there").arg(port));
        if (facts.no_access) {
            report.diagnosis = *facts.no_access;
            add(QStringLiteral("permission"), Result::Failed, *facts.no_access);
            skip_rest({"holder", "bridge", "listen", "sync", "chip", "rate"},
                      QStringLiteral("the port may not be opened"));
            return report;
        }
        add(QStringLiteral("permission"), Result::Passed,
            QStringLiteral("this user may open %1").arg(port));
        QString held;
        if (!facts.holders.isEmpty() || (facts.lock && facts.lock->pid)) {
            held = port_busy_text(port, facts.holders, facts.lock);
            add(QStringLiteral("holder"), Result::Failed, held);
        } else {
            add(QStringLiteral("holder"), Result::Passed,
                QStringLiteral("no other program has %1 open").arg(port));
        }
        add(QStringLiteral("bridge"), Result::Seen, facts.bridge);

        try {
            for (const HeardStep& step : listen_to_port(port, options.baud, options.listen))
                add(QStringLiteral("listen"), Result::Seen, heard_text(step));
        } catch (const std::exception& error) {
            add(QStringLiteral("listen"), Result::Failed, error_text(error));
        }

        std::unique_ptr<BootloaderSession> session;
        try {
            session = options.open(port, options.sync_attempts, options.baud);
            if (!session)
                throw BootloaderError(QStringLiteral("no session was opened on %1").arg(port));
        } catch (const std::exception& error) {
            report.diagnosis = held.isEmpty() ? error_text(error) : held;
            add(QStringLiteral("sync"), Result::Failed, error_text(error));
            skip_rest({"chip", "rate"}, QStringLiteral("the chip did not answer"));
            return report;
        }
        report.answered = true;
        add(QStringLiteral("sync"), Result::Passed,
            QStringLiteral("the %1 answered at %2 baud")
                .arg(session->capabilities().stub ? QStringLiteral("flasher stub")
                                                  : QStringLiteral("ROM loader"))
                .arg(options.baud));
        try {
            report.chip = session->describe_chip();
            report.mac_address = mac_text(session->read_factory_mac());
            if (const auto size = session->flash_size())
                report.flash_size = *size;
            add(QStringLiteral("chip"), Result::Passed,
                QStringLiteral("%1, MAC %2, flash %3")
                    .arg(report.chip, report.mac_address,
                         report.flash_size ? format_size(*report.flash_size)
                                           : QStringLiteral("of unknown size")));
        } catch (const std::exception& error) {
            add(QStringLiteral("chip"), Result::Failed, error_text(error));
        }
        try {
            if (!session->capabilities().stub)
                session = session->start_stub();
            report.line_rate = session->line_rate();
            add(QStringLiteral("rate"), Result::Passed,
                report.line_rate
                    ? QStringLiteral("the flasher stub holds %1 baud").arg(*report.line_rate)
                    : QStringLiteral("the flasher stub runs"));
        } catch (const std::exception& error) {
            add(QStringLiteral("rate"), Result::Failed, error_text(error));
        }
        try {
            if (session && session->is_open())
                session->hard_reset();
        } catch (const std::exception&) {
            // The board stays in the loader; the next connection resets it anyway.
        }
        if (session)
            session->close();
    } catch (const std::exception& error) {
        report.diagnosis = error_text(error);
        add(QStringLiteral("port"), Result::Failed, report.diagnosis);
    }
    return report;
}

} // namespace orvanta
