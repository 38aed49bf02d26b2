#include "bootloader/flash/attempts.h"

namespace orvanta::attempts {

namespace {
bool flash_operation_failed(const BootloaderError& e) {
    return dynamic_cast<const FlashOperationFailed*>(&e) != nullptr;
}
} // namespace

bool takes_again(const BootloaderError& e) {
    if (dynamic_cast<const GaveUp*>(&e) != nullptr)
        return false;
    return e.is_line_fault() || flash_operation_failed(e);
}

Action action_for(const BootloaderError& e, int attempt) {
    if (!takes_again(e))
        return Action::GiveUp;
    if (attempt >= ATTEMPTS)
        return e.is_line_fault() ? Action::StepDown : Action::GiveUp;
    return e.kind() == ErrorKind::DamagedReply && !flash_operation_failed(e)
               ? Action::SendAgain
               : Action::ResyncAndResume;
}

QString line_advice() {
    return QStringLiteral("the line kept losing or damaging data: check the USB cable and port "
                          "(a short data cable straight into the computer, no hub), then try "
                          "again at a lower baud rate");
}

GaveUp gave_up(const QString& what, std::optional<std::uint32_t> at, int tries,
               const BootloaderError& last) {
    const QString where =
        at ? QStringLiteral(" at 0x%1").arg(*at, 8, 16, QLatin1Char('0')) : QString();
    const QString text =
        QStringLiteral("%1%2 failed %3 times: %4").arg(what, where).arg(tries).arg(last.text());
    if (!flash_operation_failed(last))
        return GaveUp(ErrorKind::DamagedReply, text + QStringLiteral("; ") + line_advice(),
                      last.command(), at);
    return GaveUp(last.kind(),
                  text + QStringLiteral(". It failed each time it was taken again: run "
                                        "the restore again; if it fails at the same "
                                        "address again, the board's flash chip is "
                                        "faulty or write-protected"),
                  last.command(), at);
}

} // namespace orvanta::attempts
