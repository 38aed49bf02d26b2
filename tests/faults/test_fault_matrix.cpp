// Every phase of a backup and of a restore against every fault the simulated line and chip can
// produce, through the real serial path (open_session over QSerialPort on the pseudo-terminal)
// and the real BackupManager. Each row must end, and either fail with a text that names the
// cause and leave on disk (or on the chip) only what a failure at that phase may leave, or,
// where the client legitimately recovered, succeed with byte-correct data. Success with wrong
// data fails every row.
//
// A fault is armed from the progress report that opens its phase, at a byte position inside the
// phase. Positions come from a clean run of the same operation made first (initTestCase), which
// records how many bytes the device sent during each phase; no protocol detail is assumed here.

#include "core/utils.h"
#include "fault_helpers.h"
#include "short_waits.h"

#include <QFileInfo>
#include <QMap>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>

using namespace orvanta;
using namespace orvanta::faults;
using orvanta::sim::SimFaults;

namespace {

// The smallest flash a real part reports in its JEDEC id, so every timeout that scales with the
// flash size has its true value.
constexpr std::uint32_t FLASH = 1024 * 1024;

// A restore brings back a device after a failed update: its image holds firmware in the first
// eight 64 KiB regions and a little file-system data in region 14, the rest erased; the device
// holds other firmware in regions 2 to 7, stray data in region 10 and other data in region 14.
// So the restore's write phase has the chip's digests of every region, compressed streams,
// regions left as they are and a region only erased.
constexpr std::uint32_t FIRST_CHANGED = 0x20000;
constexpr std::uint32_t MIDDLE_CHANGED = 0x40000;
constexpr std::uint32_t LAST_CHANGED = 0xE0000;

// A backup reads a device whose flash holds data everywhere but in two erased regions (3 and
// 12), which the chip proves erased by their digests before the read.
QByteArray backup_device() {
    QByteArray f = pattern(FLASH, 21);
    f.replace(0x30000, 0x10000, QByteArray(0x10000, char(0xFF)));
    f.replace(0xC0000, 0x10000, QByteArray(0x10000, char(0xFF)));
    return f;
}

QByteArray restore_image() {
    QByteArray f(FLASH, char(0xFF));
    f.replace(0, 0x80000, code_like(0x80000, 5));
    f.replace(LAST_CHANGED, 0x8000, pattern(0x8000, 6));
    return f;
}

QByteArray device_after_failed_update() {
    QByteArray f = restore_image();
    f.replace(FIRST_CHANGED, 0x60000, code_like(0x60000, 8));
    f.replace(0xA0000, 0x100, pattern(0x100, 9));
    f.replace(LAST_CHANGED, 0x8000, pattern(0x8000, 10));
    return f;
}

enum class Op { Backup, Restore };

enum class Fault {
    Silence,  // the device stops sending
    HangUp,   // the line goes dead (the cable is pulled)
    DropByte, // one byte to the host is lost
    FlipByte, // one byte to the host arrives with its bits inverted
    Refuse,   // the chip refuses, or damages, the phase's own work (refusal_for)
    // Faults of the phases that do not talk to the device:
    InfoBlocked,  // a folder sits where backup_info.txt is to be written
    OtherDevice,  // the backup set belongs to another device
    InfoMissing,  // the image's folder holds no backup_info.txt
    InfoDamaged,  // one byte of the recorded MAC address changed
    ImageDamaged, // one byte of the image changed after the backup
};

bool on_the_wire(Fault f) {
    return f == Fault::Silence || f == Fault::HangUp || f == Fault::DropByte ||
           f == Fault::FlipByte;
}

enum class Outcome { Fails, Recovers };

// Where inside the phase's bytes a positioned fault goes.
enum class Where {
    FirstReply, // a few bytes in: the phase's first reply
    Middle,     // half-way through the phase's bytes
    LastReply,  // a few bytes before the end: the phase's last reply
    // Inside the digest that comes in front of the phase's closing 12-byte stub reply (the
    // rate change back to the connect rate, sent before the restored device is reset).
    DigestBeforeRateReturn,
    LastStatus, // the status of the phase's last reply
    FirstData,  // inside the first 4 KiB data frame of a read
    LastData,   // inside the last data frame of a read, in front of its digest
};

struct FaultPhase {
    QString trigger; // the report that opens the phase
    Where where;
    QString until = {}; // the report that closes it; empty: the next report
};

// The report that opens each phase and where inside its bytes a fault goes. A read or a write
// is one phase from its first report to its last, so that the first, the middle and the last
// block are found by their share of its bytes, however the client batches them.
FaultPhase phase_of(Op op, const QString& phase) {
    const QString reading = QStringLiteral("Reading flash memory (fast mode)...");
    const QString checksum = QStringLiteral("Calculating checksum...");
    const QString writing = QStringLiteral("Writing firmware...");
    const QString written = QStringLiteral("Writing: %1 / %1 (100.0%)").arg(format_size(FLASH));
    const QString complete = QStringLiteral("Restore complete!");
    if (op == Op::Backup) {
        const QMap<QString, FaultPhase> phases{
            {"connect", {"Connecting at 115200 baud... (attempt 1/4)", Where::Middle}},
            {"sync", {"Initializing connection...", Where::FirstReply}},
            {"stub", {"Uploading flash reader stub...", Where::Middle}},
            // The read opens with the chip's digests of the regions ahead of it.
            {"read scan", {reading, Where::FirstReply, checksum}},
            {"read first", {reading, Where::FirstData, checksum}},
            {"read middle", {reading, Where::Middle, checksum}},
            {"read last", {reading, Where::LastData, checksum}},
            {"direct read middle", {reading, Where::Middle, checksum}},
            {"digest", {checksum, Where::FirstReply}},
            {"info", {checksum, Where::FirstReply}},
        };
        return phases.value(phase);
    }
    // The write phase settles the regions in order: the chip's digest of each, then its erase
    // or its stream where it differs. After the last block the chip's digests of the changed
    // regions prove them.
    const QMap<QString, FaultPhase> phases{
        {"mac", {"Verifying device MAC address...", Where::FirstReply}},
        {"connect", {"Connecting to device...", Where::Middle}},
        {"stub", {"Uploading flash writer stub...", Where::Middle}},
        {"digest scan", {writing, Where::FirstReply, written}},
        {"write middle", {writing, Where::Middle, written}},
        {"write last", {writing, Where::LastStatus, written}},
        {"proof", {written, Where::FirstReply, complete}},
        {"verification", {written, Where::DigestBeforeRateReturn, complete}},
    };
    return phases.value(phase);
}

std::int64_t position_in(std::int64_t span, Where where) {
    switch (where) {
    case Where::FirstReply:
        // Behind the SLIP delimiter and the 8-byte header: the status of a reply without
        // data, the first data byte of one with data.
        return 9;
    case Where::Middle:
        return span / 2;
    case Where::LastReply:
        // Inside the data of the phase's last reply (a digest), clear of its status.
        return span - 10;
    case Where::DigestBeforeRateReturn:
        return span - 12 - 10;
    case Where::LastStatus:
        // The first of the two status bytes in front of the closing delimiter.
        return span - 3;
    case Where::FirstData:
        return 2048;
    case Where::LastData:
        return span - 2048;
    }
    return 0;
}

// The refusal the simulated chip offers for a phase, and whether it is armed at the start of
// the operation rather than at the phase's report.
std::pair<SimFaults, bool> refusal_for(const QString& phase) {
    SimFaults f;
    if (phase == "connect" || phase == "sync") {
        f.ignore_syncs = 1000000;
    } else if (phase == "stub") {
        f.refuse_stub = true;
    } else if (phase == "digest scan") {
        f.fail_erase = true; // the stub erases ahead of the first changed region's blocks
    } else if (phase == "read first") {
        f.corrupt_read_offset = 100; // damaged on every read: each digest rejects it
    } else if (phase == "read middle") {
        f.corrupt_read_offset = FLASH / 2;
    } else if (phase == "read last") {
        f.corrupt_read_offset = FLASH - 100;
    } else if (phase == "direct read middle") {
        // Without the stub the reads carry no digest of their own: the chip's digest of each
        // region shows that it is not the flash, on every read of it.
        f.refuse_stub = true;
        f.corrupt_read_offset = FLASH / 2;
        return {f, true};
    } else if (phase == "write middle") {
        f.fail_write_sector = MIDDLE_CHANGED;
    } else if (phase == "write last") {
        f.fail_write_sector = LAST_CHANGED;
    }
    return {f, false};
}

// What a failure in a phase may leave behind, as the backup and the restore promise.
enum class Leftover {
    EmptySet,          // backup: the set folder exists and is empty
    PartialImage,      // backup: a shorter image and no information file
    ImageWithoutInfo,  // backup: a full-length image and no complete information file
    FlashUntouched,    // restore: the chip's flash is as it was
    FlashMayBeChanged, // restore: erased or partly written; nothing is rolled back
};

Leftover leftover_after(Op op, const QString& phase) {
    if (op == Op::Backup) {
        if (phase == "connect" || phase == "sync" || phase == "stub") {
            return Leftover::EmptySet;
        }
        if (phase == "digest" || phase == "info") {
            return Leftover::ImageWithoutInfo;
        }
        return Leftover::PartialImage;
    }
    // A stub that fails to start leaves the ROM path, whose erase may begin (see the rows).
    if (phase == "mac" || phase == "connect") {
        return Leftover::FlashUntouched;
    }
    return Leftover::FlashMayBeChanged;
}

// The clean runs' reports: the device's byte count at the first report of each text, in order.
struct Timeline {
    QStringList messages;
    QList<std::int64_t> bytes;

    // The bytes the device sent from `from` to `until` (or to the report after `from`); -1 when
    // the clean run made no such report.
    std::int64_t span(const QString& from, const QString& until) const {
        const qsizetype i = messages.indexOf(from);
        if (i < 0 || i + 1 >= messages.size()) {
            return -1;
        }
        const qsizetype j = until.isEmpty() ? i + 1 : messages.indexOf(until, i + 1);
        return j < 0 ? -1 : bytes.at(j) - bytes.at(i);
    }
};

Timeline backup_timeline;
Timeline restore_timeline;

Timeline timeline_of(const Recorder& recorder) {
    Timeline t;
    for (const Recorder::Report& r : recorder.reports) {
        if (!t.messages.contains(r.message)) {
            t.messages << r.message;
            t.bytes << r.bytes_to_host;
        }
    }
    return t;
}

void no_pause(std::chrono::milliseconds) {}

} // namespace

Q_DECLARE_METATYPE(Op)
Q_DECLARE_METATYPE(Fault)
Q_DECLARE_METATYPE(Outcome)

class TestFaultMatrix : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() {
        {
            auto device = start_sim_holding(backup_device());
            QTemporaryDir root;
            BackupManager manager(root.path());
            manager.set_pause_function(no_pause);
            Recorder recorder;
            recorder.device = device.get();
            const BackupResult result =
                manager.backup_flash(device->port_path(), facts(FLASH), recorder.progress());
            QVERIFY2(result.success, qPrintable(result.error_message.value_or("")));
            QVERIFY(read_all(result.backup_path) == device->flash());
            backup_timeline = timeline_of(recorder);
        }
        {
            auto device = start_sim_holding(device_after_failed_update());
            QTemporaryDir root;
            BackupManager manager(root.path());
            const QByteArray image = restore_image();
            const QString path = make_backup_set(manager, root.filePath("set"), image);
            Recorder recorder;
            recorder.device = device.get();
            QVERIFY(manager.restore_flash(device->port_path(), path, facts(FLASH),
                                          recorder.progress()));
            QVERIFY(device->flash() == image);
            restore_timeline = timeline_of(recorder);
        }
    }

    // Backups and restores are two functions, so that the two halves run side by side.
    void backup_faults_data() { rows(Op::Backup); }
    void backup_faults() { run_row(); }
    void restore_faults_data() { rows(Op::Restore); }
    void restore_faults() { run_row(); }

private:
    static void rows(Op only) {
        QTest::addColumn<Op>("op");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<Fault>("fault");
        QTest::addColumn<Outcome>("outcome");
        QTest::addColumn<QString>("cause"); // a pattern the failure text must match

        using enum Fault;
        using enum Outcome;
        const auto row = [only](Op op, const QString& phase, Fault fault, Outcome outcome,
                                const QString& cause, const char* fault_name) {
            if (op != only) {
                return;
            }
            const QString name =
                QStringLiteral("%1/%2/%3")
                    .arg(op == Op::Backup ? "backup" : "restore", phase, QLatin1String(fault_name));
            QTest::newRow(qPrintable(name)) << op << phase << fault << outcome << cause;
        };
        const auto B = [&](const char* phase, Fault fault, Outcome outcome, const QString& cause,
                           const char* fault_name) {
            row(Op::Backup, phase, fault, outcome, cause, fault_name);
        };
        const auto R = [&](const char* phase, Fault fault, Outcome outcome, const QString& cause,
                           const char* fault_name) {
            row(Op::Restore, phase, fault, outcome, cause, fault_name);
        };
        // clang-format off
        const char* unplugged = "Serial port .* stopped working while .*unplugged";
        // The first rung of the ladder: silence stays, so every rung fails; a damaged byte
        // costs one rung.
        B("connect", Silence,  Fails,    "Failed to connect to device after 4 attempts\\..*Last error: No reply from the chip", "silence");
        B("connect", HangUp,   Fails,    "Failed to connect to device after 4 attempts\\..*Last error: Serial port .* (was not found|stopped working)", "hang-up");
        B("connect", DropByte, Recovers, "", "dropped byte");
        B("connect", FlipByte, Recovers, "", "flipped byte");
        B("connect", Refuse,   Fails,    "Failed to connect to device after 4 attempts\\..*Last error: No reply from the chip", "no SYNC answered");
        B("sync",    Silence,  Fails,    "stopped answering SYNC", "silence");
        B("sync",    HangUp,   Fails,    unplugged, "hang-up");
        B("sync",    DropByte, Recovers, "", "dropped byte");
        B("sync",    FlipByte, Recovers, "", "flipped byte");
        B("sync",    Refuse,   Fails,    "stopped answering SYNC", "no SYNC answered");
        // A stub that cannot be started leaves the ROM's own reads; a chip that stopped
        // answering leaves nothing to read with.
        B("stub",    Silence,  Fails,    "flasher stub (was|could not be) started", "silence");
        B("stub",    HangUp,   Fails,    unplugged, "hang-up");
        B("stub",    DropByte, Recovers, "", "dropped byte");
        B("stub",    FlipByte, Recovers, "", "flipped byte");
        B("stub",    Refuse,   Recovers, "", "stub refused");
        // A digest lost or damaged in the scan proves nothing: that region is read instead.
        // Silence from the first digest on: the read that takes its place steps down a rung,
        // where the chip is found lost.
        B("read scan", Silence,  Fails,    "lost the line at .* baud and the flasher stub could not be started again: No reply", "silence");
        B("read scan", HangUp,   Fails,    unplugged, "hang-up");
        B("read scan", DropByte, Recovers, "", "dropped byte");
        B("read scan", FlipByte, Recovers, "", "flipped byte");
        // A damaged read is read again; one damaged on every try ends the backup.
        for (const char* read : {"read first", "read middle", "read last"}) {
            B(read,  Silence,  Fails,    "stopped answering while reading flash at 0x", "silence");
            B(read,  HangUp,   Fails,    unplugged, "hang-up");
            B(read,  DropByte, Recovers, "", "dropped byte");
            B(read,  FlipByte, Recovers, "", "flipped byte");
            B(read,  Refuse,   Fails,    "Reading flash at 0x[0-9a-f]{8} failed 3 times: the data did not match the chip's MD5 digest", "damaged on every read");
        }
        // The image is complete; without the chip's agreement it is not a backup. Through the
        // stub that agreement is the reads' own: every byte came with a digest the chip
        // computed (its read window's or its erased region's), so nothing crosses the line in
        // this phase and a line fault armed here finds no byte to damage.
        B("digest",  Silence,  Recovers, "", "silence");
        B("digest",  HangUp,   Recovers, "", "hang-up");
        B("digest",  DropByte, Recovers, "", "dropped byte");
        B("digest",  FlipByte, Recovers, "", "flipped byte");
        B("direct read middle", Refuse, Fails, "Reading flash at 0x00080000 failed 3 times: the data did not match the chip's MD5 digest", "damaged on every read");
        B("info",    InfoBlocked, Fails, "Cannot write .*backup_info\\.txt: Is a directory", "folder in the way");

        // The MAC check comes before the port is opened: its faults are in the backup set.
        R("mac", OtherDevice,  Fails, "MAC address mismatch!.*Backup MAC:  24:0a:c4:ab:cd:ef", "other device");
        R("mac", InfoMissing,  Fails, "There is no backup_info.txt next to the image", "no information file");
        R("mac", InfoDamaged,  Fails, "MAC address mismatch!.*Backup MAC:  24:0a:c4:12:34:57", "recorded MAC damaged");
        R("mac", ImageDamaged, Fails, "differs from the MD5 Checksum", "image damaged");
        // One try, no ladder; nothing is erased before the stub runs. A reply damaged while
        // the flash id is read is read again.
        R("connect", Silence,  Fails,    "did not answer", "silence");
        R("connect", HangUp,   Fails,    unplugged, "hang-up");
        R("connect", DropByte, Recovers, "", "dropped byte");
        R("connect", FlipByte, Recovers, "", "flipped byte");
        R("connect", Refuse,   Fails,    "No reply from the chip on .* after 5 attempts", "no SYNC answered");
        // A stub that cannot be started leaves the ROM, which erases through FLASH_BEGIN; a
        // chip that stopped answering leaves nothing to go on with.
        R("stub",    Silence,  Fails,    "flasher stub (was|could not be) started", "silence");
        R("stub",    HangUp,   Fails,    unplugged, "hang-up");
        // The middle of the stub phase is the first rung's proof read: the next rung down holds.
        R("stub",    DropByte, Recovers, "", "dropped byte");
        R("stub",    FlipByte, Recovers, "", "flipped byte");
        R("stub",    Refuse,   Recovers, "", "stub refused");
        // From the first digest on, a lost or damaged reply costs its region taken again on a
        // re-synced line; a chip that stays silent ends the restore, which then says what the
        // device holds.
        R("digest scan",  Silence,  Fails,    "stopped answering while writing flash at 0x00000000", "silence");
        R("digest scan",  HangUp,   Fails,    unplugged, "hang-up");
        R("digest scan",  DropByte, Recovers, "", "dropped byte");
        R("digest scan",  FlipByte, Recovers, "", "flipped byte");
        R("digest scan",  Refuse,   Fails,    "Writing flash at 0x00020000 failed: stub error 0xC4", "erase fails");
        R("write middle", Silence,  Fails,    "stopped answering while", "silence");
        R("write middle", HangUp,   Fails,    unplugged, "hang-up");
        R("write middle", DropByte, Recovers, "", "dropped byte");
        R("write middle", FlipByte, Recovers, "", "flipped byte");
        R("write middle", Refuse,   Fails,    "Writing flash at 0x00040000 failed: stub error 0xC4", "write fails");
        R("write last",   Silence,  Fails,    "stopped answering while", "silence");
        R("write last",   HangUp,   Fails,    unplugged, "hang-up");
        R("write last",   DropByte, Recovers, "", "dropped byte");
        // A status flipped from success to 0xFF reads as the chip's refusal: not guessed away.
        R("write last",   FlipByte, Fails,    "stub error 0xFF", "flipped byte");
        // The stub reports a failed write with the block or the command after it.
        R("write last",   Refuse,   Fails,    "Writing flash at 0x000e0000 failed: stub error 0xC4", "write fails");
        R("proof",        Silence,  Fails,    "stopped answering while checking the written flash at 0x00020000", "silence");
        R("proof",        HangUp,   Fails,    unplugged, "hang-up");
        // A digest damaged on the line differs once; it is asked again.
        R("proof",        DropByte, Recovers, "", "dropped byte");
        R("proof",        FlipByte, Recovers, "", "flipped byte");
        R("verification", Silence,  Fails, "stopped answering while checking the written flash at 0x000e0000", "silence");
        R("verification", HangUp,   Fails, unplugged, "hang-up");
        R("verification", DropByte, Recovers, "", "dropped byte");
        R("verification", FlipByte, Recovers, "", "flipped byte");
        // clang-format on
    }

    static void run_row() {
        QFETCH(Op, op);
        QFETCH(QString, phase);
        QFETCH(Fault, fault);
        QFETCH(Outcome, outcome);
        QFETCH(QString, cause);

        const FaultPhase where = phase_of(op, phase);
        QVERIFY2(!where.trigger.isEmpty(), "unknown phase");
        const Timeline& clean = op == Op::Backup ? backup_timeline : restore_timeline;
        const std::int64_t span = clean.span(where.trigger, where.until);
        QVERIFY2(span >= 0, qPrintable("the clean run made no report " + where.trigger));
        // A phase with nothing on the line gets its fault armed for the next byte sent.
        const std::int64_t position = span == 0 ? 0 : position_in(span, where.where);
        if (on_the_wire(fault) && span > 0) {
            QVERIFY2(position >= 0 && position < span,
                     qPrintable(QStringLiteral("byte %1 is outside the phase's %2 bytes")
                                    .arg(position)
                                    .arg(span)));
        }

        auto device =
            start_sim_holding(op == Op::Backup ? backup_device() : device_after_failed_update());
        const QByteArray flash_before = device->flash();
        QTemporaryDir root;
        // A silent chip is given up on without waiting out the real timeouts (short_waits.h).
        BackupManager manager(root.path(), testing::short_wait_factory());
        manager.set_pause_function(no_pause);

        SimFaults armed;
        bool arm_at_start = false;
        switch (fault) {
        case Fault::Silence:
            armed.silent_after = position;
            break;
        case Fault::HangUp:
            armed.hangup_after = position;
            break;
        case Fault::DropByte:
            armed.drop_byte_at = position;
            break;
        case Fault::FlipByte:
            armed.flip_byte_at = position;
            break;
        case Fault::Refuse:
            std::tie(armed, arm_at_start) = refusal_for(phase);
            break;
        default:
            break;
        }
        std::optional<std::int64_t> armed_at;
        const auto arm = [&] {
            device->set_faults(armed);
            armed_at = device->stats().bytes_to_host;
        };

        // A restore starts from a backup set of this device made before the failed update.
        const QByteArray image = restore_image();
        QString image_path;
        if (op == Op::Restore) {
            const QString folder = root.filePath("chosen");
            image_path =
                make_backup_set(manager, folder, image,
                                fault == Fault::OtherDevice ? "24:0a:c4:ab:cd:ef" : SIM_MAC);
            const QString info_path = QDir(folder).filePath("backup_info.txt");
            if (fault == Fault::InfoMissing) {
                QVERIFY(QFile::remove(info_path));
            } else if (fault == Fault::InfoDamaged) {
                QByteArray info = read_all(info_path);
                info.replace(SIM_MAC.toUtf8(), "24:0a:c4:12:34:57");
                QVERIFY(write_all(info_path, info));
            } else if (fault == Fault::ImageDamaged) {
                QByteArray damaged = image;
                damaged[5000] = char(~damaged[5000]);
                QVERIFY(write_all(image_path, damaged));
            }
        }
        const QByteArray image_file_before = read_all(image_path);
        const QByteArray info_file_before =
            read_all(QFileInfo(image_path).dir().filePath("backup_info.txt"));

        Recorder recorder;
        recorder.device = device.get();
        if (arm_at_start) {
            arm();
        }
        recorder.hook = [&](const QString& message) {
            if (armed_at || message != where.trigger) {
                return;
            }
            if (fault == Fault::InfoBlocked) {
                const QString set = QDir(root.path()).filePath(backup_sets(root.path()).value(0));
                QDir(set).mkdir("backup_info.txt");
                armed_at = 0;
            } else if (fault == Fault::Silence || fault == Fault::HangUp ||
                       fault == Fault::DropByte || fault == Fault::FlipByte ||
                       fault == Fault::Refuse) {
                arm();
            }
        };

        bool success = false;
        QString failure;
        BackupResult backup;
        if (op == Op::Backup) {
            backup = manager.backup_flash(device->port_path(), facts(FLASH), recorder.progress());
            success = backup.success;
            failure = backup.error_message.value_or(QString());
        } else {
            success = manager
                          .restore_flash(device->port_path(), image_path, facts(FLASH),
                                         recorder.progress())
                          .restored;
            if (!success && !recorder.reports.isEmpty()) {
                failure = recorder.reports.last().message;
            }
        }
        const sim::SimStats stats = device->stats();
        qInfo().noquote() << (success ? "succeeded" : "failed:") << failure.left(60);

        // The operation closed its port, whatever happened.
        QTRY_VERIFY(!device->stats().host_connected);
        if (on_the_wire(fault)) {
            // The fault did fire: the device got as far as the armed byte.
            QVERIFY2(armed_at.has_value(), "the phase's report never came");
            QVERIFY2(stats.bytes_to_host - *armed_at >= position,
                     qPrintable(QStringLiteral("only %1 bytes after arming, fault at %2")
                                    .arg(stats.bytes_to_host - *armed_at)
                                    .arg(position)));
        }

        if (op == Op::Backup) {
            const QStringList sets = backup_sets(root.path());
            QCOMPARE(sets.size(), 1);
            const QDir set(QDir(root.path()).filePath(sets.first()));
            const QString image_file = set.filePath("firmware_full.bin");
            const QString info_file = set.filePath("backup_info.txt");
            if (success) {
                // Never a success with data that is not the flash.
                QCOMPARE(int(outcome), int(Outcome::Recovers));
                QVERIFY(read_all(image_file) == flash_before);
                QCOMPARE(backup.md5_checksum, md5_hex(flash_before));
                QVERIFY(
                    read_all(info_file).contains("MD5 Checksum: " + backup.md5_checksum.toUtf8()));
                return;
            }
            QCOMPARE(int(outcome), int(Outcome::Fails));
            QVERIFY2(failure.startsWith("Backup failed: "), qPrintable(failure));
            QCOMPARE(recorder.reports.last().total, qint64(0));
            QCOMPARE(recorder.reports.last().message, failure);
            QVERIFY(backup.backup_path.isEmpty() && backup.md5_checksum.isEmpty());
            QVERIFY2(failure.contains(
                         QRegularExpression(cause, QRegularExpression::DotMatchesEverythingOption)),
                     qPrintable(failure));
            const QByteArray written = read_all(image_file);
            // The failure says what it left: the folder, what its image holds, and that it is
            // no backup.
            const QString image_text =
                QFileInfo::exists(image_file)
                    ? QStringLiteral("a firmware_full.bin holding %1 of the flash's %2 bytes")
                          .arg(written.size())
                          .arg(FLASH)
                    : QStringLiteral("no firmware_full.bin");
            QVERIFY2(failure.contains("\n\nLeft on disk: the folder " +
                                      QDir::toNativeSeparators(set.path()) + ", with " +
                                      image_text),
                     qPrintable(failure));
            QVERIFY2(failure.contains("backup_info.txt, so it is not a usable backup. Delete the "
                                      "folder and run the backup again. The device's flash was "
                                      "not changed: a backup never writes to it."),
                     qPrintable(failure));
            switch (leftover_after(op, phase)) {
            case Leftover::EmptySet:
                QCOMPARE(set.entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
                break;
            case Leftover::PartialImage:
                QVERIFY(QFileInfo(image_file).isFile());
                QVERIFY(!QFileInfo::exists(info_file));
                QVERIFY2(written.size() < qsizetype(FLASH),
                         qPrintable(QString::number(written.size())));
                // What was written is the flash: reads are checked before they are stored.
                QVERIFY(written == flash_before.left(written.size()));
                // The read stopped at the block the fault was placed in.
                if (phase == "read first" || phase == "read scan") {
                    QVERIFY(written.size() < qsizetype(FLASH / 4));
                } else if (phase == "read middle" || phase == "direct read middle") {
                    QVERIFY(written.size() >= qsizetype(FLASH / 4) &&
                            written.size() < qsizetype(FLASH * 3 / 4));
                } else if (phase == "read last") {
                    QVERIFY(written.size() >= qsizetype(FLASH * 3 / 4));
                }
                break;
            case Leftover::ImageWithoutInfo:
                QCOMPARE(written.size(), qsizetype(FLASH));
                QVERIFY(!QFileInfo(info_file).isFile());
                break;
            default:
                QFAIL("not a backup's leftover");
            }
            return;
        }

        // A restore never changes the backup set.
        QVERIFY(read_all(image_path) == image_file_before);
        QVERIFY(read_all(QFileInfo(image_path).dir().filePath("backup_info.txt")) ==
                info_file_before);
        if (success) {
            QCOMPARE(int(outcome), int(Outcome::Recovers));
            QVERIFY(device->flash() == image);
            QCOMPARE(recorder.reports.last().message, "Restore complete!");
            return;
        }
        QCOMPARE(int(outcome), int(Outcome::Fails));
        QVERIFY2(failure.startsWith("Restore failed: "), qPrintable(failure));
        QCOMPARE(recorder.reports.last().total, qint64(0));
        QVERIFY(!recorder.messages().contains("Restore complete!"));
        QVERIFY2(failure.contains(
                     QRegularExpression(cause, QRegularExpression::DotMatchesEverythingOption)),
                 qPrintable(failure));
        if (leftover_after(op, phase) == Leftover::FlashUntouched) {
            QVERIFY(device->flash() == flash_before);
        }
        // No failure leaves a changed flash behind without saying so, and none claims an erase
        // that never happened: once the device was reached, the text ends saying that the
        // device holds no working firmware and what repairs it, or that the flash was not
        // changed, and the second only when it was not.
        const bool says_erased =
            failure.endsWith("The device's flash was erased, so the device holds no working "
                             "firmware now. Running the restore again repairs it.");
        const bool says_unchanged =
            failure.endsWith("The device's flash was not changed: its firmware starts again when "
                             "the device is reset or replugged.");
        if (phase != "mac") {
            QVERIFY2(says_erased || says_unchanged, qPrintable(failure));
        }
        if (device->flash() != flash_before) {
            QVERIFY2(says_erased, qPrintable(failure));
        }
        if (phase == "mac") {
            // Refused before the port was opened.
            QCOMPARE(stats.bytes_from_host, qint64(0));
        }
    }
};

QTEST_GUILESS_MAIN(TestFaultMatrix)
#include "test_fault_matrix.moc"
