// The system's port list: looked up from several threads at once (run under ThreadSanitizer,
// which sees the enumerator's own state shared between threads unless the look-ups take turns),
// and a port named by its device, its short name or a link to it.

#include "bootloader/link/serial_port.h"
#include "bootloader/link/system_ports.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <latch>
#include <thread>
#include <vector>

using namespace orvanta;

namespace {

QStringList locations(const QList<SystemPort>& ports) {
    QStringList out;
    for (const SystemPort& port : ports)
        out.append(port.system_location);
    out.sort();
    return out;
}

} // namespace

class TestSystemPorts : public QObject {
    Q_OBJECT
private slots:
    void look_ups_from_several_threads_at_once();
    void a_port_is_named_by_its_device_its_name_or_a_link();
};

// Every path that looks the system's ports up: the list itself, the USB id a new link takes
// from it, and a link's presence check of a port named without a path.
void TestSystemPorts::look_ups_from_several_threads_at_once() {
    constexpr int THREADS = 6;
    constexpr int ROUNDS = 4;
    const QStringList expected = locations(system_ports());
    std::vector<QStringList> seen(THREADS);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            for (int round = 0; round < ROUNDS; ++round) {
                seen[std::size_t(t)] = locations(system_ports());
                const auto link = make_serial_link(QStringLiteral("ttyORVANTA%1").arg(t));
                if (link->present() || link->usb_id())
                    seen[std::size_t(t)].append(QStringLiteral("a port that does not exist"));
            }
        });
    for (auto& thread : threads)
        thread.join();
    for (const QStringList& list : seen)
        QCOMPARE(list, expected);
}

void TestSystemPorts::a_port_is_named_by_its_device_its_name_or_a_link() {
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString device = QDir(dir.path()).canonicalPath() + QStringLiteral("/ttyUSB7");
    QFile file(device);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString link = dir.filePath(QStringLiteral("usb-Silicon_Labs_CP2102-if00-port0"));
    QVERIFY(QFile::link(device, link));

    SystemPort port;
    port.port_name = QStringLiteral("ttyUSB7");
    port.system_location = device;
    QVERIFY(port.is(device));
    QVERIFY(port.is(QStringLiteral("ttyUSB7")));
    QVERIFY(port.is(link));
    QVERIFY(!port.is(QStringLiteral("ttyUSB1")));
    QVERIFY(!port.is(dir.filePath(QStringLiteral("no-such-link"))));
    QVERIFY(!port.is(QString()));
}

QTEST_GUILESS_MAIN(TestSystemPorts)
#include "test_system_ports.moc"
