#include "bootloader/link/reset.h"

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

// How the USB-Serial/JTAG peripheral turns the (DTR, RTS) pair into requests: (1,0) asks for
// the download mode at the next reset, (0,0) withdraws that, (0,1) holds the chip in reset
// and (1,1) changes nothing. The boot mode is taken when the reset begins; the chip boots when
// the lines leave (0,1). Lines written one at a time pass through the pair in between.
// Behind Windows' usbser.sys the chip sees the pair only when DTR is written: an RTS write
// changes the host's line and sends nothing.
class UsbSerialJtagModel final : public ModemLines {
public:
    enum class Boot { Download, Firmware };

    explicit UsbSerialJtagModel(bool windows = false) : windows_(windows) {}
    bool set_dtr(bool v) override { return _to(v, host_rts_); }
    bool set_rts(bool v) override {
        host_rts_ = v;
        return windows_ || _to(dtr_, v);
    }
    bool set_dtr_rts(bool d, bool r) override {
        host_rts_ = r;
        return _to(d, r);
    }
    void pause(std::chrono::milliseconds) override {}

    QList<Boot> boots;
    bool in_reset = false;
    // A (0,0) seen while a download request stood: the request was lost.
    bool request_dropped = false;

private:
    bool _to(bool dtr, bool rts) {
        dtr_ = dtr;
        rts_ = rts;
        const bool resetting = !dtr && rts;
        if (in_reset && !resetting) {
            in_reset = false;
            boots.append(download_at_reset_ ? Boot::Download : Boot::Firmware);
        }
        if (resetting && !in_reset) {
            in_reset = true;
            download_at_reset_ = request_;
        }
        if (dtr && !rts)
            request_ = true;
        if (!dtr && !rts) {
            if (request_)
                request_dropped = true;
            request_ = false;
        }
        if (resetting)
            request_ = false; // used up by the reset
        return true;
    }
    bool windows_;
    bool host_rts_ = false; // as the host last wrote it
    bool dtr_ = false;      // the pair the chip last saw
    bool rts_ = false;
    bool request_ = false;
    bool download_at_reset_ = false;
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
    void usb_serial_jtag_sequence();
    void on_the_peripheral_data();
    void on_the_peripheral();
    void port_kinds();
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
    // Over USB-OTG the reset is held longer and followed by a pause.
    RecordingLines otg;
    QVERIFY(reset_into_firmware(otg, PortKind::UsbOtg));
    QCOMPARE(otg.log, (QStringList{"RTS=1", "DTR=0", "wait 200", "RTS=0", "DTR=0", "wait 200"}));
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

void TestReset::usb_serial_jtag_sequence() {
    RecordingLines lines;
    QVERIFY(reset_into_download(lines, {ResetKind::UsbSerialJtag, 100ms}));
    // Every RTS write is followed by a DTR write, which is what makes Windows send the pair.
    QCOMPARE(lines.log, (QStringList{"RTS=0", "DTR=0", "wait 100", "DTR=1", "RTS=0", "DTR=1",
                                     "wait 100", "RTS=1", "DTR=1", "DTR=0", "RTS=1", "DTR=0",
                                     "wait 100", "DTR=0", "RTS=0", "DTR=0"}));
    RecordingLines none(false);
    QVERIFY(!reset_into_download(none, {ResetKind::UsbSerialJtag, 100ms}));
    QCOMPARE(none.log.size(), 1);
}

// Only the USB-Serial/JTAG sequence brings that peripheral's chip into the loader; the bridge
// sequences reset it into its firmware, and the firmware reset stays one. Each ends with the
// chip out of reset, also where only DTR writes reach it (Windows); the tight sequence is not
// used there.
void TestReset::on_the_peripheral_data() {
    using Boot = UsbSerialJtagModel::Boot;
    QTest::addColumn<int>("kind"); // -1: the firmware reset
    QTest::addColumn<bool>("windows");
    QTest::addColumn<int>("boot");
    for (const bool windows : {false, true}) {
        const char* host = windows ? "Windows" : "POSIX";
        QTest::addRow("USB-Serial/JTAG, %s", host)
            << int(ResetKind::UsbSerialJtag) << windows << int(Boot::Download);
        QTest::addRow("classic, %s", host)
            << int(ResetKind::Classic) << windows << int(Boot::Firmware);
        QTest::addRow("firmware reset, %s", host) << -1 << windows << int(Boot::Firmware);
    }
    QTest::newRow("unix tight, POSIX") << int(ResetKind::UnixTight) << false << int(Boot::Firmware);
}

void TestReset::on_the_peripheral() {
    QFETCH(int, kind);
    QFETCH(bool, windows);
    QFETCH(int, boot);
    UsbSerialJtagModel chip(windows);
    if (kind < 0)
        QVERIFY(reset_into_firmware(chip));
    else
        QVERIFY(reset_into_download(chip, {ResetKind(kind), 100ms}));
    QCOMPARE(chip.boots.size(), 1);
    QCOMPARE(int(chip.boots.front()), boot);
    QVERIFY(!chip.in_reset);
    if (kind == int(ResetKind::UsbSerialJtag))
        QVERIFY(!chip.request_dropped);
}

void TestReset::port_kinds() {
    QCOMPARE(port_kind(UsbId{0x303A, 0x1001}), PortKind::UsbSerialJtag);
    QCOMPARE(port_kind(UsbId{0x303A, 0x0002}), PortKind::UsbOtg);
    QCOMPARE(port_kind(UsbId{0x303A, 0x0009}), PortKind::UsbOtg);
    QCOMPARE(port_kind(UsbId{0x10C4, 0xEA60}), PortKind::Bridge); // CP2102
    QCOMPARE(port_kind(UsbId{0x303A, 0x4001}), PortKind::Bridge); // a firmware's own CDC
    QCOMPARE(port_kind(std::nullopt), PortKind::Bridge);
    // Which ports may be gone for a moment after a reset.
    QVERIFY(may_vanish_on_reset(PortKind::UsbSerialJtag, "COM7"));
    QVERIFY(may_vanish_on_reset(PortKind::Bridge, "/dev/ttyACM0"));
    QVERIFY(may_vanish_on_reset(PortKind::Bridge, "/dev/cu.usbmodem1101"));
    QVERIFY(!may_vanish_on_reset(PortKind::Bridge, "/dev/ttyUSB0"));
    QVERIFY(!may_vanish_on_reset(PortKind::Bridge, "COM3"));
    // USB-Serial/JTAG gets its own sequence alone; the others keep the platform's order.
    const auto jtag = reset_strategies(PortKind::UsbSerialJtag);
    QCOMPARE(jtag.size(), std::size_t(1));
    QCOMPARE(jtag.front().kind, ResetKind::UsbSerialJtag);
    QCOMPARE(reset_strategies(PortKind::UsbOtg).size(), reset_strategies().size());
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
        const auto outcome = reset_and_try(lines, attempt, attempts, PortKind::Bridge, [&] {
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
    const auto outcome =
        reset_and_try(lines, 0, attempts, PortKind::Bridge, [&] { return ++asked == 2; });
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
    const auto outcome = reset_and_try(lines, 0, 1, PortKind::Bridge, [&] {
        ++asked;
        return true;
    });
    QVERIFY(outcome.answered);
    QVERIFY(!outcome.reset);
    QCOMPARE(asked, 1);
}

QTEST_GUILESS_MAIN(TestReset)
#include "test_reset.moc"
