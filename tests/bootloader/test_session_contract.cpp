// One contract, two sessions: what each operation does in ROM mode and in stub mode, run against
// the scripted session the core's tests use and against the real serial session on the
// simulated chip. A row that passes for one and fails for the other is a test double that
// promises what the device cannot do. The line-fault rows arm a fault on the open session and
// compare the error's kind and what the session and the flash are left as; a fault the scripted
// session cannot play honestly (a byte lost on the line) is skipped for it.

#include "bootloader/bootloader_session.h"
#include "scripted_session.h"
#include "short_waits.h"
#include "test_files.h"

#include "esp32_sim.h"

#include <QTest>

#include <functional>

using namespace orvanta;
using namespace orvanta::testing;

namespace {

constexpr std::uint32_t FLASH = 256 * 1024; // capacity code 0x12

QString kind_name(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::PortUnavailable:
        return QStringLiteral("PortUnavailable");
    case ErrorKind::NoReply:
        return QStringLiteral("NoReply");
    case ErrorKind::DamagedReply:
        return QStringLiteral("DamagedReply");
    case ErrorKind::LinkLost:
        return QStringLiteral("LinkLost");
    case ErrorKind::Refused:
        return QStringLiteral("Refused");
    case ErrorKind::Unsupported:
        return QStringLiteral("Unsupported");
    case ErrorKind::Cancelled:
        return QStringLiteral("Cancelled");
    }
    return {};
}

// Faults on the line or in the flash, armed once the session is open.
enum class LineFault {
    Silence,      // the chip stops answering a little way into the next transfer
    HangUp,       // the adapter goes away a little way into the next transfer
    DamagedRead,  // read data covering DAMAGED_AT is changed on the line, on every read
    LostByte,     // one byte of the next transfer is lost on the line
    RefusedErase, // the chip reports erases of the flash as failed
    RefusedWrite, // the chip reports writes touching REFUSED_SECTOR as failed
};

constexpr std::uint32_t DAMAGED_AT = 0x2010;
constexpr std::uint32_t REFUSED_SECTOR = 0x9000;
constexpr std::int64_t LINE_FAULT_AFTER = 200; // bytes to the host

// A device behind a session: the scripted fake or the simulator on a pseudo-terminal.
class Subject {
public:
    virtual ~Subject() = default;
    virtual std::unique_ptr<BootloaderSession> open() = 0;
    virtual QByteArray flash() const = 0;
    // Changes the flash behind the session's back, as another program on the chip would.
    virtual void change_flash(std::uint32_t offset, const QByteArray& bytes) const = 0;
    // False when this device cannot play `fault` honestly.
    virtual bool arm(LineFault fault) = 0;
};

class ScriptedSubject : public Subject {
public:
    ScriptedSubject() {
        device_->flash = pattern(FLASH, 3);
        device_->jedec_id = 0x1240EF;
    }
    std::unique_ptr<BootloaderSession> open() override {
        return scripted_factory(device_)(QStringLiteral("/dev/ttyFAKE"), 1, 115200);
    }
    QByteArray flash() const override { return device_->flash; }
    void change_flash(std::uint32_t offset, const QByteArray& bytes) const override {
        device_->flash.replace(qsizetype(offset), bytes.size(), bytes);
    }
    bool arm(LineFault fault) override {
        switch (fault) {
        case LineFault::Silence:
            device_->line = Line::Silent;
            return true;
        case LineFault::HangUp:
            device_->line = Line::HungUp;
            return true;
        case LineFault::DamagedRead:
            device_->damaged_read_offset = DAMAGED_AT;
            return true;
        case LineFault::LostByte:
            // Nothing on a scripted line to lose: the real session's recovery is its own.
            return false;
        case LineFault::RefusedErase:
            device_->failures[QStringLiteral("erase_all")] = QStringLiteral("Erase refused");
            return true;
        case LineFault::RefusedWrite:
            device_->failures[QStringLiteral("write_block")] = QStringLiteral("Write refused");
            return true;
        }
        return false;
    }

private:
    std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
};

class SimSubject : public Subject {
public:
    SimSubject() {
        sim::SimConfig config;
        config.flash_size = FLASH;
        config.flash_content = pattern(FLASH, 3);
        config.symlink_path = private_port_path();
        sim_ = std::make_unique<sim::Esp32Simulator>(std::move(config));
        sim_->start();
    }
    std::unique_ptr<BootloaderSession> open() override {
        // The chip's silence is met without waiting out the real timeouts (short_waits.h).
        return testing::short_wait_factory()(sim_->port_path(), 3, 115200);
    }
    QByteArray flash() const override { return sim_->flash(); }
    void change_flash(std::uint32_t offset, const QByteArray& bytes) const override {
        QByteArray content = sim_->flash();
        content.replace(qsizetype(offset), bytes.size(), bytes);
        sim_->set_flash(content);
    }
    bool arm(LineFault fault) override {
        sim::SimFaults faults;
        switch (fault) {
        case LineFault::Silence:
            faults.silent_after = LINE_FAULT_AFTER;
            break;
        case LineFault::HangUp:
            faults.hangup_after = LINE_FAULT_AFTER;
            break;
        case LineFault::DamagedRead:
            faults.corrupt_read_offset = DAMAGED_AT;
            break;
        case LineFault::LostByte:
            faults.drop_byte_at = LINE_FAULT_AFTER;
            break;
        case LineFault::RefusedErase:
            faults.fail_erase = true;
            break;
        case LineFault::RefusedWrite:
            faults.fail_write_sector = REFUSED_SECTOR;
            break;
        }
        sim_->set_faults(faults);
        return true;
    }

private:
    std::unique_ptr<sim::Esp32Simulator> sim_;
};

void write_run(BootloaderSession& session, const QByteArray& data, std::uint32_t offset) {
    session.begin_write(offset, std::uint32_t(data.size()));
    for (qsizetype at = 0; at < data.size(); at += 4096)
        session.write_block(data.mid(at, 4096), std::uint32_t(at / 4096));
    session.end_write();
}

// What erase_all followed by a write of `data` at 0 leaves.
QByteArray restored(const QByteArray& data) {
    QByteArray out(FLASH, char(0xFF));
    out.replace(0, data.size(), data);
    return out;
}

// One operation: returns "ok" when it did what the contract says, or a note of what differed.
using Operation = std::function<QString(std::unique_ptr<BootloaderSession>&, const Subject&)>;

struct Clause {
    const char* name;
    Operation operation;
    const char* rom;  // "ok" or the kind of error the ROM session throws; nullptr: no clause
    const char* stub; // the same for the stub session
    std::optional<LineFault> fault = std::nullopt; // armed before the operation
};

// What a failed operation leaves: its kind, then whether the port is open, whether the session
// says it may have changed the flash, and (with `before`) whether the flash is as it was.
QString aftermath(const BootloaderError& error, const BootloaderSession& s, const Subject& d,
                  const std::optional<QByteArray>& before) {
    QString text =
        QStringLiteral("%1, %2, %3")
            .arg(kind_name(error.kind()),
                 s.is_open() ? QStringLiteral("open") : QStringLiteral("closed"),
                 s.flash_changed() ? QStringLiteral("changed") : QStringLiteral("unchanged"));
    if (before)
        text += d.flash() == *before ? QStringLiteral(", flash as before")
                                     : QStringLiteral(", flash differs");
    return text;
}

// The kind of the error `operation` throws, or "ok".
QString kind_of(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const BootloaderError& e) {
        return kind_name(e.kind());
    }
    return QStringLiteral("ok");
}

// A read across a line fault: the verified bytes, or a failure with its aftermath and then what
// the next call to the session meets.
QString read_across_fault(std::unique_ptr<BootloaderSession>& s, const Subject& d) {
    const QByteArray before = d.flash();
    try {
        return s->read_region(0x1000, 0x4000) == before.mid(0x1000, 0x4000)
                   ? QStringLiteral("ok")
                   : QStringLiteral("wrong data");
    } catch (const BootloaderError& e) {
        QString outcome = aftermath(e, *s, d, before);
        // Damage is named where the read stood: inside it, and never past the damaged byte.
        if (e.kind() == ErrorKind::DamagedReply) {
            const auto at = e.offset();
            outcome += at && *at >= 0x1000 && *at <= DAMAGED_AT ? QStringLiteral(", offset named")
                                                                : QStringLiteral(", no offset");
        }
        return outcome + QStringLiteral("; then ") + kind_of([&] { s->resync(); });
    }
}

const QByteArray DATA = pattern(0x2001, 9);

const std::vector<Clause>& clauses() {
    static const std::vector<Clause> clauses{
        {"capabilities",
         [](auto& s, const Subject&) {
             return s->capabilities() == Capabilities::of(s->capabilities().stub) && s->is_open()
                        ? QStringLiteral("ok")
                        : QStringLiteral("wrong capabilities");
         },
         "ok", "ok"},
        {"facts",
         [](auto& s, const Subject&) {
             const bool ok = !s->describe_chip().isEmpty() && s->read_factory_mac().size() == 6 &&
                             s->flash_size() == std::optional<std::uint32_t>(FLASH);
             return ok ? QStringLiteral("ok") : QStringLiteral("wrong facts");
         },
         "ok", "ok"},
        {"read a range",
         [](auto& s, const Subject& d) {
             return s->read_region(0x1000, 0x1801) == d.flash().mid(0x1000, 0x1801)
                        ? QStringLiteral("ok")
                        : QStringLiteral("wrong data");
         },
         "ok", "ok"},
        {"chip digest",
         [](auto& s, const Subject& d) {
             return s->flash_md5(0x1000, 0x1801) == md5(d.flash().mid(0x1000, 0x1801))
                        ? QStringLiteral("ok")
                        : QStringLiteral("wrong digest");
         },
         "ok", "ok"},
        {"write a run",
         [](auto& s, const Subject& d) {
             write_run(*s, DATA, 0x8000);
             return d.flash().mid(0x8000, DATA.size()) == DATA ? QStringLiteral("ok")
                                                               : QStringLiteral("not written");
         },
         "ok", "ok"},
        // The erase is done when erase_all returns.
        {"erase the whole chip",
         [](auto& s, const Subject& d) {
             const QByteArray before = d.flash();
             try {
                 s->erase_all();
             } catch (const BootloaderError&) {
                 if (d.flash() != before)
                     return QStringLiteral("failed erase changed the flash");
                 throw;
             }
             return d.flash() == QByteArray(FLASH, char(0xFF)) ? QStringLiteral("ok")
                                                               : QStringLiteral("not erased");
         },
         "ok", "ok"},
        {"erase, then write",
         [](auto& s, const Subject& d) {
             s->erase_all();
             write_run(*s, DATA, 0);
             QByteArray expected(FLASH, char(0xFF));
             expected.replace(0, DATA.size(), DATA);
             if (d.flash() != expected)
                 return QStringLiteral("not the image on erased flash");
             return s->flash_md5(0, std::uint32_t(DATA.size())) == md5(DATA)
                        ? QStringLiteral("ok")
                        : QStringLiteral("wrong digest");
         },
         "ok", "ok"},
        // The flash ends as erase_all and the write would leave it, and the proof is the
        // chip's digests of all of it.
        {"write only the changed regions",
         [](auto& s, const Subject& d) {
             std::uint32_t reported = 0;
             const WriteProof proof =
                 s->write_image(0, DATA, [&](std::uint32_t done) { reported = done; });
             if (reported != std::uint32_t(DATA.size()))
                 return QStringLiteral("progress stopped short");
             if (d.flash() != restored(DATA))
                 return QStringLiteral("not the image on erased flash");
             return proof.shows(restored(DATA)) ? QStringLiteral("ok") : QStringLiteral("no proof");
         },
         "Unsupported", "ok"},
        // What was written is never answered from the host's record of it: a flash changed
        // behind the session after the write shows in the next digest.
        {"digest after a write is the chip's own",
         [](auto& s, const Subject& d) {
             if (s->capabilities().stub)
                 s->write_image(0, DATA, {});
             else
                 write_run(*s, DATA, 0);
             d.change_flash(0x1000, QByteArray(16, 'x'));
             const auto size = std::uint32_t(DATA.size());
             return s->flash_md5(0, size) == md5(d.flash().left(size))
                        ? QStringLiteral("ok")
                        : QStringLiteral("digest from the host's record");
         },
         "ok", "ok"},
        {"block without begin",
         [](auto& s, const Subject&) {
             s->write_block(DATA.left(4096), 0);
             return QStringLiteral("accepted");
         },
         "Unsupported", "Unsupported"},
        {"block out of order",
         [](auto& s, const Subject&) {
             s->begin_write(0x10000, 8192);
             s->write_block(DATA.left(4096), 1);
             return QStringLiteral("accepted");
         },
         "Unsupported", "Unsupported"},
        {"short block before the last",
         [](auto& s, const Subject&) {
             s->begin_write(0x10000, 8192);
             s->write_block(DATA.left(100), 0);
             return QStringLiteral("accepted");
         },
         "Unsupported", "Unsupported"},
        {"end before the last block",
         [](auto& s, const Subject&) {
             s->begin_write(0x10000, 8192);
             s->write_block(DATA.left(4096), 0);
             s->end_write();
             return QStringLiteral("accepted");
         },
         "Unsupported", "Unsupported"},
        {"session replaced by start_stub",
         [](auto& s, const Subject&) {
             auto next = s->start_stub();
             const bool handed_over = !s->is_open() && next->is_open();
             QString outcome = QStringLiteral("still usable");
             try {
                 s->read_region(0, 16);
             } catch (const BootloaderError& e) {
                 outcome = handed_over ? kind_name(e.kind()) : QStringLiteral("not handed over");
             }
             s = std::move(next);
             return outcome;
         },
         "Unsupported", "Unsupported"},
        {"closed session",
         [](auto& s, const Subject&) {
             s->close();
             s->close();
             s->hard_reset(); // nothing to reset on a closed port, and no error
             if (s->is_open())
                 return QStringLiteral("still open");
             s->read_region(0, 16);
             return QStringLiteral("read after close");
         },
         "PortUnavailable", "PortUnavailable"},
        // Line faults: each row says what the caller sees and what the session is left as.
        // The stub's reader finds out that the chip is gone; the ROM's gives up on its 64-byte
        // reads as on damage. Either way the port stays open and SYNC finds no chip.
        {"chip goes silent mid-read", read_across_fault,
         "DamagedReply, open, unchanged, flash as before, offset named; then LinkLost",
         "LinkLost, open, unchanged, flash as before; then LinkLost", LineFault::Silence},
        // The port stays open as far as the system says, and every use of it fails the same.
        {"hang-up mid-read", read_across_fault,
         "PortUnavailable, open, unchanged, flash as before; then PortUnavailable",
         "PortUnavailable, open, unchanged, flash as before; then PortUnavailable",
         LineFault::HangUp},
        // Damage that comes back on every read is surfaced with its offset, and the session
        // stays usable.
        {"read data damaged on the line", read_across_fault,
         "DamagedReply, open, unchanged, flash as before, offset named; then ok",
         "DamagedReply, open, unchanged, flash as before, offset named; then ok",
         LineFault::DamagedRead},
        // Damage once is the session's own business: the caller gets the verified bytes.
        {"a byte lost on the line", read_across_fault, "ok", "ok", LineFault::LostByte},
        {"erase refused",
         [](auto& s, const Subject& d) {
             const QByteArray before = d.flash();
             try {
                 s->erase_all();
             } catch (const BootloaderError& e) {
                 return aftermath(e, *s, d, before);
             }
             return d.flash() == QByteArray(FLASH, char(0xFF)) ? QStringLiteral("ok")
                                                               : QStringLiteral("not erased");
         },
         // (no ROM clause: the simulated chip refuses only the stub's erases)
         nullptr, "Refused, open, changed, flash as before", LineFault::RefusedErase},
        {"write refused",
         [](auto& s, const Subject& d) {
             try {
                 write_run(*s, DATA, 0x8000);
             } catch (const BootloaderError& e) {
                 // What a refused write leaves in the flash depends on the writer's order;
                 // flash_changed() is what the caller can rely on.
                 return aftermath(e, *s, d, std::nullopt);
             }
             return QStringLiteral("written");
         },
         "Refused, open, changed", "Refused, open, changed", LineFault::RefusedWrite},
    };
    return clauses;
}

} // namespace

class TestSessionContract : public QObject {
    Q_OBJECT
private slots:
    void contract_data() {
        QTest::addColumn<QString>("subject");
        QTest::addColumn<bool>("stub");
        QTest::addColumn<int>("clause");
        for (const char* subject : {"scripted", "simulator"})
            for (const bool stub : {false, true})
                for (int i = 0; i < int(clauses().size()); ++i)
                    QTest::addRow("%s, %s: %s", subject, stub ? "stub" : "ROM",
                                  clauses()[std::size_t(i)].name)
                        << QString::fromLatin1(subject) << stub << i;
    }
    void contract() {
        QFETCH(QString, subject);
        QFETCH(bool, stub);
        QFETCH(int, clause);
        const Clause& c = clauses()[std::size_t(clause)];
        const char* expected = stub ? c.stub : c.rom;
        if (!expected)
            QSKIP("no clause for this loader");
        std::unique_ptr<Subject> device;
        if (subject == "scripted")
            device = std::make_unique<ScriptedSubject>();
        else
            device = std::make_unique<SimSubject>();
        auto session = device->open();
        QVERIFY(session);
        if (stub)
            session = session->start_stub();
        QCOMPARE(session->capabilities().stub, stub);
        if (c.fault && !device->arm(*c.fault))
            QSKIP("this device cannot play the fault honestly");
        QString outcome;
        try {
            outcome = c.operation(session, *device);
        } catch (const BootloaderError& e) {
            outcome = kind_name(e.kind());
        }
        QCOMPARE(outcome, QString::fromLatin1(expected));
        session->close();
    }
};

QTEST_GUILESS_MAIN(TestSessionContract)
#include "test_session_contract.moc"
