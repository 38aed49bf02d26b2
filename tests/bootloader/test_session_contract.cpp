// One contract, two sessions: what each operation does in ROM mode and in stub mode, run against
// the scripted session the core's tests use and against the real serial session on the
// simulated chip. A row that passes for one and fails for the other is a test double that
// promises what the device cannot do.

#include "bootloader/bootloader_session.h"
#include "scripted_session.h"
#include "test_files.h"

#include "esp32_sim.h"

#include <QCryptographicHash>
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

// A device behind a session: the scripted fake or the simulator on a pseudo-terminal.
class Subject {
public:
    virtual ~Subject() = default;
    virtual std::unique_ptr<BootloaderSession> open() = 0;
    virtual QByteArray flash() const = 0;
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
        return open_session(sim_->port_path(), 3, 115200);
    }
    QByteArray flash() const override { return sim_->flash(); }

private:
    std::unique_ptr<sim::Esp32Simulator> sim_;
};

QByteArray md5(const QByteArray& data) {
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

void write_run(BootloaderSession& session, const QByteArray& data, std::uint32_t offset) {
    session.begin_write(std::uint32_t(data.size()), offset);
    for (qsizetype at = 0; at < data.size(); at += 4096)
        session.write_block(data.mid(at, 4096), std::uint32_t(at / 4096));
    session.end_write();
}

// One operation: returns "ok" when it did what the contract says, or a note of what differed.
using Operation = std::function<QString(std::unique_ptr<BootloaderSession>&, const Subject&)>;

struct Clause {
    const char* name;
    Operation operation;
    const char* rom;  // "ok" or the kind of error the ROM session throws
    const char* stub; // the same for the stub session
};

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
        // The erase is done by the next operation at the latest (the stub leaves it to the
        // write that follows).
        {"erase the whole chip",
         [](auto& s, const Subject& d) {
             const QByteArray before = d.flash();
             try {
                 s->erase_all();
                 s->read_region(0, 16);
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
        {"block without begin",
         [](auto& s, const Subject&) {
             s->write_block(DATA.left(4096), 0);
             return QStringLiteral("accepted");
         },
         "Unsupported", "Unsupported"},
        {"block out of order",
         [](auto& s, const Subject&) {
             s->begin_write(8192, 0x10000);
             s->write_block(DATA.left(4096), 1);
             return QStringLiteral("accepted");
         },
         "Unsupported", "Unsupported"},
        {"short block before the last",
         [](auto& s, const Subject&) {
             s->begin_write(8192, 0x10000);
             s->write_block(DATA.left(100), 0);
             return QStringLiteral("accepted");
         },
         "Unsupported", "Unsupported"},
        {"end before the last block",
         [](auto& s, const Subject&) {
             s->begin_write(8192, 0x10000);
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
        QString outcome;
        try {
            outcome = c.operation(session, *device);
        } catch (const BootloaderError& e) {
            outcome = kind_name(e.kind());
        }
        QCOMPARE(outcome, QString::fromLatin1(stub ? c.stub : c.rom));
        session->close();
    }
};

QTEST_GUILESS_MAIN(TestSessionContract)
#include "test_session_contract.moc"
