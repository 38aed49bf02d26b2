// The one retry policy of the flash reader and writers: its table, kind by kind, and the loop
// that follows it (tries, stepping down, giving up, and no tries multiplied by nested steps).

#include "bootloader/flash/attempts.h"

#include <QTest>

#include <vector>

using namespace orvanta;
using attempts::Action;

namespace {

// The failure of a row: a kind, or the chip's report of a failed flash operation, or the end of
// a step whose tries ran out.
[[noreturn]] void failure(const QString& name) {
    if (name == "flash failed")
        throw attempts::FlashOperationFailed(ErrorKind::Refused, "flash failed");
    if (name == "gave up")
        throw attempts::gave_up("Writing flash", 0x1000, 3,
                                BootloaderError(ErrorKind::DamagedReply, "damaged"));
    static const QMap<QString, ErrorKind> kinds{
        {"DamagedReply", ErrorKind::DamagedReply}, {"NoReply", ErrorKind::NoReply},
        {"LinkLost", ErrorKind::LinkLost},         {"Refused", ErrorKind::Refused},
        {"Unsupported", ErrorKind::Unsupported},   {"PortUnavailable", ErrorKind::PortUnavailable},
        {"Cancelled", ErrorKind::Cancelled}};
    throw BootloaderError(kinds.value(name), name);
}

Action action_of(const QString& name, int attempt) {
    try {
        failure(name);
    } catch (const BootloaderError& e) {
        return attempts::action_for(e, attempt);
    }
    return Action::GiveUp;
}

} // namespace

class TestAttempts : public QObject {
    Q_OBJECT
private slots:
    void table_data() {
        QTest::addColumn<QString>("failure");
        QTest::addColumn<int>("first"); // Action on the first try
        QTest::addColumn<int>("last");  // Action on the last try
        const auto row = [](const char* name, Action first, Action last) {
            QTest::newRow(name) << QString::fromLatin1(name) << int(first) << int(last);
        };
        row("DamagedReply", Action::SendAgain, Action::StepDown);
        row("NoReply", Action::ResyncAndResume, Action::StepDown);
        row("flash failed", Action::ResyncAndResume, Action::GiveUp);
        row("LinkLost", Action::GiveUp, Action::GiveUp);
        row("Refused", Action::GiveUp, Action::GiveUp);
        row("Unsupported", Action::GiveUp, Action::GiveUp);
        row("PortUnavailable", Action::GiveUp, Action::GiveUp);
        row("Cancelled", Action::GiveUp, Action::GiveUp);
        row("gave up", Action::GiveUp, Action::GiveUp);
    }
    void table() {
        QFETCH(QString, failure);
        QFETCH(int, first);
        QFETCH(int, last);
        QCOMPARE(int(action_of(failure, 1)), first);
        QCOMPARE(int(action_of(failure, attempts::ATTEMPTS - 1)), first);
        QCOMPARE(int(action_of(failure, attempts::ATTEMPTS)), last);
    }

    // A step failing with `failures` in turn, then succeeding: how many tries it took, what the
    // handlers were asked, and how it ended.
    void loop_data() {
        QTest::addColumn<QStringList>("failures");
        QTest::addColumn<int>("rungs"); // lower rates the line has
        QTest::addColumn<QString>("outcome");
        QTest::newRow("damaged once")
            << QStringList{"DamagedReply"} << 0 << "ok after 2 tries: send";
        QTest::newRow("no reply, then flash failed")
            << QStringList{"NoReply", "flash failed"} << 0 << "ok after 3 tries: resume resume";
        QTest::newRow("line keeps failing, one rung lower holds")
            << QStringList{"DamagedReply", "NoReply", "DamagedReply"} << 1
            << "ok after 1 tries: send resume down";
        QTest::newRow("line keeps failing, no rung left")
            << QStringList{"DamagedReply", "DamagedReply", "DamagedReply"} << 0
            << "gave up after 3: send send down";
        QTest::newRow("flash keeps failing: no step down")
            << QStringList{"flash failed", "flash failed", "flash failed"} << 1
            << "gave up after 3: resume resume";
        QTest::newRow("refusal ends at once") << QStringList{"Refused"} << 1 << "Refused: ";
        QTest::newRow("a nested step that gave up is not taken again")
            << QStringList{"gave up"} << 1
            << "Writing flash at 0x00001000 failed 3 times: damaged; "
               "the line kept losing or damaging data: check the "
               "USB cable and port (a short data cable straight "
               "into the computer, no hub), then try again at a "
               "lower baud rate: ";
    }
    void loop() {
        QFETCH(QStringList, failures);
        QFETCH(int, rungs);
        QFETCH(QString, outcome);
        QStringList asked;
        attempts::Handlers handlers;
        handlers.send_again = [&](const BootloaderError&) {
            asked << "send";
        };
        handlers.resume = [&](const BootloaderError&) {
            asked << "resume";
        };
        handlers.step_down = [&] {
            asked << "down";
            return rungs-- > 0;
        };
        handlers.gave_up = [&](int tries, const BootloaderError& last) {
            return attempts::GaveUp(last.kind(), QStringLiteral("gave up after %1").arg(tries));
        };
        qsizetype next = 0;
        try {
            const int tries = attempts::run(
                [&] {
                    if (next < failures.size())
                        failure(failures[next++]);
                },
                handlers);
            QCOMPARE(QStringLiteral("ok after %1 tries: %2").arg(tries).arg(asked.join(' ')),
                     outcome);
        } catch (const BootloaderError& e) {
            QCOMPARE(e.text() + QStringLiteral(": ") + asked.join(' '), outcome);
        }
    }
};

QTEST_GUILESS_MAIN(TestAttempts)
#include "test_attempts.moc"
