// The window's support log: the wire trace of one operation in a file that the next replaces.

#include "bootloader/loader/trace.h"
#include "bootloader/wire/protocol.h"
#include "core/support_log.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

using namespace orvanta;

namespace {
QString read_text(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

int mode_of(const QString& path) {
    struct stat status {};
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777)
                                                                     : -1;
}
} // namespace

class TestSupportLog : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;

private slots:
    void the_trace_of_one_operation_goes_to_the_file() {
        const QString path = dir_.filePath("state/orvanta-backup/last-operation.log");
        {
            const SupportLog log(path);
            QVERIFY(lc_wire().isDebugEnabled());
            trace::sent_request(protocol::Op::READ_REG, protocol::words({0x40001000}), 0);
            qWarning("not a wire line");
        }
        QVERIFY(!lc_wire().isDebugEnabled());
        trace::sent_request(protocol::Op::SYNC, protocol::sync_body(), 0); // after the operation
        const QStringList lines = read_text(path).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].endsWith(" > READ_REG len=4 data=00 10 00 40"), qPrintable(lines[0]));
        QVERIFY2(
            QRegularExpression("^\\d\\d:\\d\\d:\\d\\d\\.\\d\\d\\d ").match(lines[0]).hasMatch(),
            qPrintable(lines[0]));
    }

    void the_next_operation_replaces_the_last() {
        const QString path = dir_.filePath("replaced.log");
        {
            const SupportLog log(path);
            trace::sent_request(protocol::Op::ERASE_FLASH, {}, 0);
        }
        {
            const SupportLog log(path);
            trace::sent_request(protocol::Op::READ_REG, protocol::words({1}), 0);
        }
        const QString text = read_text(path);
        QVERIFY(!text.contains("ERASE_FLASH"));
        QVERIFY(text.contains("READ_REG"));
    }

    void the_newer_of_two_overlapping_logs_gets_the_lines() {
        const QString first = dir_.filePath("first.log");
        const QString second = dir_.filePath("second.log");
        auto older = std::make_unique<SupportLog>(first);
        {
            const SupportLog newer(second);
            older.reset();
            QVERIFY(lc_wire().isDebugEnabled());
            trace::sent_request(protocol::Op::ERASE_FLASH, {}, 0);
        }
        QVERIFY(!lc_wire().isDebugEnabled());
        QCOMPARE(read_text(first), QString());
        QVERIFY(read_text(second).contains("ERASE_FLASH"));
    }

    void an_unwritable_file_leaves_the_operation_alone() {
        QFile blocker(dir_.filePath("blocker"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const SupportLog log(dir_.filePath("blocker/last-operation.log"));
        trace::sent_request(protocol::Op::ERASE_FLASH, {}, 0);
    }

    // The trace holds the start of every flash data frame: the log is the owner's alone from
    // its creation on, whatever the umask; a log an earlier version left readable is made
    // private. The state folder made for it is private too; one the user has keeps its mode.
    void the_log_is_private_data() {
        QTest::addColumn<bool>("earlier_log");
        QTest::newRow("new log, new folder") << false;
        QTest::newRow("readable log left by an earlier version") << true;
    }
    void the_log_is_private() {
        QFETCH(bool, earlier_log);
        QTemporaryDir dir;
        const mode_t saved = ::umask(0);
        const QString folder = dir.filePath(earlier_log ? "kept" : "state/orvanta-backup");
        const QString path = folder + "/last-operation.log";
        if (earlier_log) {
            QVERIFY(QDir().mkpath(folder));
            QFile old(path);
            QVERIFY(old.open(QIODevice::WriteOnly, QFile::Permissions(0x6644)));
            old.write("old secrets\n");
            old.close();
            QCOMPARE(mode_of(folder), 0777);
            QCOMPARE(mode_of(path), 0644);
        }
        {
            const SupportLog log(path);
            trace::sent_request(protocol::Op::READ_REG, protocol::words({1}), 0);
        }
        ::umask(saved);
        QCOMPARE(mode_of(path), 0600);
        QCOMPARE(mode_of(folder), earlier_log ? 0777 : 0700);
        QVERIFY(!read_text(path).contains("old secrets"));
        QVERIFY(read_text(path).contains("READ_REG"));
    }

    void default_path_is_in_the_state_directory() {
#if defined(Q_OS_UNIX) && !defined(Q_OS_MACOS)
        qputenv("XDG_STATE_HOME", dir_.path().toUtf8());
        QCOMPARE(SupportLog::default_path(), dir_.path() + "/orvanta-backup/last-operation.log");
        qputenv("XDG_STATE_HOME", "relative/is/ignored");
        QCOMPARE(SupportLog::default_path(),
                 QDir::homePath() + "/.local/state/orvanta-backup/last-operation.log");
#else
        QVERIFY(SupportLog::default_path().endsWith("/last-operation.log"));
#endif
    }
};

QTEST_GUILESS_MAIN(TestSupportLog)
#include "test_support_log.moc"
