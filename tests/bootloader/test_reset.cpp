#include "bootloader/reset.h"

#include <QStringList>
#include <QTest>

using namespace orvanta;
using namespace std::chrono_literals;

namespace {
// Records every control-line call; "no modem lines" fails every call like a pseudo-terminal.
class RecordingLines final : public ModemLines {
public:
    explicit RecordingLines(bool has_lines = true) : has_lines_(has_lines) {}
    bool set_dtr(bool v) override { return _log(QStringLiteral("DTR=%1").arg(int(v))); }
    bool set_rts(bool v) override { return _log(QStringLiteral("RTS=%1").arg(int(v))); }
    bool set_dtr_rts(bool d, bool r) override {
        return _log(QStringLiteral("DTR,RTS=%1,%2").arg(int(d)).arg(int(r)));
    }
    void pause(std::chrono::milliseconds d) override {
        log.append(QStringLiteral("wait %1").arg(d.count()));
    }
    QStringList log;

private:
    bool _log(const QString& s) {
        if (!has_lines_) {
            log.append(s + QStringLiteral(" failed"));
            return false;
        }
        log.append(s);
        return true;
    }
    bool has_lines_;
};
} // namespace

class TestReset : public QObject {
    Q_OBJECT
private slots:
    void download_sequences_data();
    void download_sequences();
    void firmware_reset();
    void no_modem_lines_stops_at_once();
    void strategies_alternate();
    void every_strategy_within_the_attempts_data();
    void every_strategy_within_the_attempts();
    void an_answer_ends_the_attempt();
    void no_modem_lines_asks_once();
};

void TestReset::download_sequences_data() {
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("hold");
    QTest::addColumn<QStringList>("expected");
    // Classic: every RTS change is followed by DTR written again (usbser.sys only sends the
    // request then).
    QTest::newRow("classic 50 ms") << int(ResetKind::Classic) << 50
                                   << QStringList{"DTR=0", "RTS=1", "DTR=0",   "wait 100", "DTR=1",
                                                  "RTS=0", "DTR=1", "wait 50", "DTR=0"};
    QTest::newRow("classic 550 ms")
        << int(ResetKind::Classic) << 550
        << QStringList{"DTR=0", "RTS=1", "DTR=0",    "wait 100", "DTR=1",
                       "RTS=0", "DTR=1", "wait 550", "DTR=0"};
    QTest::newRow("unix tight 50 ms")
        << int(ResetKind::UnixTight) << 50
        << QStringList{"DTR,RTS=0,0", "DTR,RTS=1,1", "DTR,RTS=0,1", "wait 100",
                       "DTR,RTS=1,0", "wait 50",     "DTR,RTS=0,0", "DTR=0"};
}

void TestReset::download_sequences() {
    QFETCH(int, kind);
    QFETCH(int, hold);
    QFETCH(QStringList, expected);
    RecordingLines lines;
    QVERIFY(reset_into_download(lines, {ResetKind(kind), std::chrono::milliseconds(hold)}));
    QCOMPARE(lines.log, expected);
}

void TestReset::firmware_reset() {
    RecordingLines lines;
    QVERIFY(reset_into_firmware(lines));
    // DTR stays released the whole time: the boot pin is high when EN rises.
    QCOMPARE(lines.log, (QStringList{"RTS=1", "DTR=0", "wait 100", "RTS=0", "DTR=0"}));
}

void TestReset::no_modem_lines_stops_at_once() {
    for (const auto kind : {ResetKind::Classic, ResetKind::UnixTight}) {
        RecordingLines lines(false);
        QVERIFY(!reset_into_download(lines, {kind, 50ms}));
        QCOMPARE(lines.log.size(), 1);
        QVERIFY(!lines.log.join(' ').contains("wait"));
    }
    RecordingLines lines(false);
    QVERIFY(!reset_into_firmware(lines));
    QCOMPARE(lines.log.size(), 1);
}

void TestReset::strategies_alternate() {
    const auto s = reset_strategies();
    QVERIFY(s.size() >= 2);
    // Consecutive attempts differ, and both the short and the long boot hold are tried.
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        QVERIFY(s[i].kind != s[i + 1].kind || s[i].boot_hold != s[i + 1].boot_hold);
    bool classic = false;
    for (const auto& r : s)
        classic = classic || r.kind == ResetKind::Classic;
    QVERIFY(classic);
#ifndef Q_OS_WIN
    QCOMPARE(s.front().kind, ResetKind::UnixTight);
#endif
    QCOMPARE(s.front().boot_hold, 50ms);
    QCOMPARE(s[1].boot_hold, 550ms);
}

void TestReset::every_strategy_within_the_attempts_data() {
    QTest::addColumn<int>("attempts");
    for (const int n : {1, 2, 3, 5, 7})
        QTest::addRow("%d attempts", n) << n;
}

// A chip that never answers: over the attempts the recording lines see every strategy's
// sequence, and the first attempt begins with the first strategy.
void TestReset::every_strategy_within_the_attempts() {
    QFETCH(int, attempts);
    QStringList seen;
    int asked = 0;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        RecordingLines lines;
        const auto outcome = reset_and_try(lines, attempt, attempts, [&] {
            ++asked;
            return false;
        });
        QVERIFY(outcome.reset);
        QVERIFY(!outcome.answered);
        seen << lines.log.join(' ');
    }
    const QString all = seen.join(" | ");
    for (const auto& strategy : reset_strategies()) {
        RecordingLines one;
        QVERIFY(reset_into_download(one, strategy));
        QVERIFY2(all.contains(one.log.join(' ')), qPrintable(all));
    }
    QVERIFY(asked >= int(reset_strategies().size()));
    {
        RecordingLines first;
        reset_into_download(first, reset_strategies().front());
        QVERIFY(seen.front().startsWith(first.log.join(' ')));
    }
}

void TestReset::an_answer_ends_the_attempt() {
    // The attempt that tries several strategies stops at the first one the chip answers.
    const int attempts = 1;
    RecordingLines lines;
    int asked = 0;
    const auto outcome = reset_and_try(lines, 0, attempts, [&] { return ++asked == 2; });
    QVERIFY(outcome.answered && outcome.reset);
    QCOMPARE(asked, 2);
    RecordingLines two;
    reset_into_download(two, reset_strategies()[0]);
    reset_into_download(two, reset_strategies()[1]);
    QCOMPARE(lines.log, two.log);
}

void TestReset::no_modem_lines_asks_once() {
    RecordingLines lines(false);
    int asked = 0;
    const auto outcome = reset_and_try(lines, 0, 1, [&] {
        ++asked;
        return true;
    });
    QVERIFY(outcome.answered);
    QVERIFY(!outcome.reset);
    QCOMPARE(asked, 1);
}

QTEST_GUILESS_MAIN(TestReset)
#include "test_reset.moc"
