// Who holds a serial port: the processes with a descriptor on it (read from a /proc laid out by
// the test, and from the real one while a child holds a pseudo-terminal), the lock file beside
// it, and the busy text that names them.

#include "bootloader/link/port_holders.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

using namespace orvanta;

namespace {

void write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A process in the fake /proc with `name` and descriptors that lead to `targets`.
void fake_process(const QString& proc, qint64 pid, const QByteArray& name,
                  const QStringList& targets) {
    const QString dir = QStringLiteral("%1/%2").arg(proc).arg(pid);
    write_file(dir + "/comm", name + "\n");
    QDir().mkpath(dir + "/fd");
    int fd = 0;
    for (const QString& target : targets)
        QVERIFY(QFile::link(target, QStringLiteral("%1/fd/%2").arg(dir).arg(fd++)));
}

} // namespace

class TestPortHolders : public QObject {
    Q_OBJECT
private slots:
    void holders_from_proc();
    void lock_files_data();
    void lock_files();
    void busy_texts_data();
    void busy_texts();
    void a_child_that_holds_a_terminal_is_named();
};

void TestPortHolders::holders_from_proc() {
    QTemporaryDir dir;
    const QString proc = dir.filePath("proc");
    fake_process(proc, 4250, "minicom", {"/dev/null", "/dev/ttyUSB0"});
    fake_process(proc, 4242, "screen", {"/dev/ttyUSB0"});
    fake_process(proc, 77, "bash", {"/dev/ttyUSB1", "/dev/pts/0"});
    fake_process(proc, 100, "self", {"/dev/ttyUSB0"});
    write_file(proc + "/version", "not a process\n");
    // A pseudo-terminal's far end holds its master beside it; a monitor holds the terminal.
    fake_process(proc, 300, "esp32-sim", {"/dev/ptmx", "/dev/pts/7"});
    fake_process(proc, 301, "picocom", {"/dev/pts/7"});
    QCOMPARE(port_holders("/dev/pts/7", proc, 100), (QList<PortHolder>{{301, "picocom"}}));
    const QList<PortHolder> holders = port_holders("/dev/ttyUSB0", proc, 100);
    QCOMPARE(holders, (QList<PortHolder>{{4242, "screen"}, {4250, "minicom"}}));
    QVERIFY(port_holders("/dev/ttyUSB2", proc, 100).isEmpty());
    QCOMPARE(port_holders_text(holders, std::nullopt, proc),
             QStringLiteral("PID 4242 (screen) and PID 4250 (minicom)"));
}

void TestPortHolders::lock_files_data() {
    QTest::addColumn<QString>("device");
    QTest::addColumn<QString>("file");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("pid");
    QTest::newRow("UUCP style") << "/dev/ttyUSB0"
                                << "LCK..ttyUSB0" << QByteArray("      4242\n") << qint64(4242);
    QTest::newRow("Qt's lock file")
        << "/dev/pts/3"
        << "LCK..pts_3" << QByteArray("4250\nminicom\nbench\n") << qint64(4250);
    QTest::newRow("no PID in it") << "/dev/ttyACM0"
                                  << "LCK..ttyACM0" << QByteArray("\x01\x02") << qint64(0);
}

void TestPortHolders::lock_files() {
    QFETCH(QString, device);
    QFETCH(QString, file);
    QFETCH(QByteArray, content);
    QFETCH(qint64, pid);
    QTemporaryDir empty;
    QTemporaryDir locks;
    QCOMPARE(lock_file_name(device), file);
    QVERIFY(!port_lock(device, {empty.path(), locks.path()}));
    write_file(locks.filePath(file), content);
    const auto lock = port_lock(device, {empty.path(), locks.path()});
    QVERIFY(lock);
    QCOMPARE(lock->path, locks.filePath(file));
    QCOMPARE(lock->pid.value_or(0), pid);
}

void TestPortHolders::busy_texts_data() {
    QTest::addColumn<QList<PortHolder>>("holders");
    QTest::addColumn<qint64>("lock_pid"); // 0: no lock file; -1: this process's own
    QTest::addColumn<QString>("text");
    const QString generic = "Serial port /dev/ttyUSB0 is busy: close other programs using it "
                            "(serial monitors, other flashing tools) and try again";
    QTest::newRow("a holder")
        << QList<PortHolder>{{4242, "screen"}} << qint64(0)
        << "Serial port /dev/ttyUSB0 is busy: PID 4242 (screen) holds it. Close that program (a "
           "serial monitor, another flashing tool) or end it (kill 4242), then try again";
    QTest::newRow("only its lock file")
        << QList<PortHolder>{} << qint64(4242)
        << "Serial port /dev/ttyUSB0 is busy: PID 4242, by its lock file /run/lock/LCK..ttyUSB0 "
           "holds it. Close that program (a serial monitor, another flashing tool) or end it "
           "(kill 4242), then try again";
    QTest::newRow("this program's own lock") << QList<PortHolder>{} << qint64(-1) << generic;
    QTest::newRow("nothing known") << QList<PortHolder>{} << qint64(0) << generic;
}

void TestPortHolders::busy_texts() {
    QFETCH(QList<PortHolder>, holders);
    QFETCH(qint64, lock_pid);
    QFETCH(QString, text);
    QTemporaryDir no_proc;
    std::optional<PortLock> lock;
    if (lock_pid != 0)
        lock = PortLock{"/run/lock/LCK..ttyUSB0",
                        lock_pid < 0 ? QCoreApplication::applicationPid() : lock_pid};
    QCOMPARE(port_busy_text("/dev/ttyUSB0", holders, lock, no_proc.path()), text);
}

// The real /proc: a child that holds a pseudo-terminal open is named with its PID and name.
void TestPortHolders::a_child_that_holds_a_terminal_is_named() {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    QVERIFY(::openpty(&master, &slave, name, nullptr, nullptr) == 0);
    ::close(slave);
    // The child is to hold the terminal alone, not the master beside it.
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    const QString device = QString::fromLatin1(name);
    QVERIFY(port_holders(device).isEmpty());
    QProcess holder;
    holder.start("sh", {"-c", QStringLiteral("exec 3<>%1; echo held; exec sleep 30").arg(device)});
    QVERIFY(holder.waitForReadyRead(10000));
    QTRY_COMPARE_WITH_TIMEOUT(port_holders(device),
                              (QList<PortHolder>{{holder.processId(), "sleep"}}), 10000);
    QVERIFY(port_holders_note(device).contains(
        QStringLiteral("PID %1 (sleep) also has %2 open").arg(holder.processId()).arg(device)));
    holder.kill();
    holder.waitForFinished();
    ::close(master);
}

QTEST_GUILESS_MAIN(TestPortHolders)
#include "test_port_holders.moc"
