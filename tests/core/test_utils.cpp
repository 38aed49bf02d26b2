// The shared helpers: sizes across unit borders, digests, time stamps, folders, MAC file names.

#include "core/utils.h"
#include "stdout_capture.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using namespace orvanta;

class TestUtils : public QObject {
    Q_OBJECT

private slots:
    void format_size_data() {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 B";
        QTest::newRow("512") << qint64(512) << "512 B";
        QTest::newRow("1 KB - 1") << qint64(1023) << "1023 B";
        QTest::newRow("1 KB") << qint64(1024) << "1.0 KB";
        QTest::newRow("1.5 KB") << qint64(1536) << "1.5 KB";
        QTest::newRow("rounds half up from 1.05") << qint64(1075) << "1.0 KB"; // 1.0498
        QTest::newRow("1 MB - 1 stays KB") << qint64(1048575) << "1024.0 KB";
        QTest::newRow("1 MB") << qint64(1048576) << "1.0 MB";
        QTest::newRow("4 MB") << qint64(4194304) << "4.0 MB";
        QTest::newRow("first chunk of 4 MB") << qint64(4096) << "4.0 KB";
        QTest::newRow("1 GB - 1 stays MB") << qint64(1073741823) << "1024.0 MB";
        QTest::newRow("1 GB") << qint64(1073741824) << "1.0 GB";
        QTest::newRow("no unit above GB") << qint64(1024) * 1073741824 << "1024.0 GB";
        // Exact ties go to the even digit, as printf's "%.1f" does.
        QTest::newRow("tie 1.25 KB") << qint64(1280) << "1.2 KB";
        QTest::newRow("tie 1.75 KB") << qint64(1792) << "1.8 KB";
        QTest::newRow("tie 1.25 MB") << qint64(1310720) << "1.2 MB";
        QTest::newRow("tie 2.75 MB") << qint64(2883584) << "2.8 MB";
        QTest::newRow("tie 0.25 above 1023 KB") << qint64(1047808) << "1023.2 KB";
        QTest::newRow("tie 1.25 GB") << qint64(1342177280) << "1.2 GB";
        QTest::newRow("just above a tie") << qint64(1281) << "1.3 KB";
    }
    void format_size() {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(orvanta::format_size(bytes), text);
    }

    void format_fixed_data() {
        QTest::addColumn<double>("value");
        QTest::addColumn<int>("decimals");
        QTest::addColumn<QString>("text");
        QTest::newRow("tie down to even") << 1.25 << 1 << "1.2";
        QTest::newRow("tie up to even") << 1.75 << 1 << "1.8";
        QTest::newRow("percent tie 31.25") << 31.25 << 1 << "31.2";
        QTest::newRow("percent tie 6.25") << 6.25 << 1 << "6.2";
        QTest::newRow("percent tie 0.125 at two decimals") << 0.125 << 2 << "0.12";
        QTest::newRow("stored below its decimal") << 0.15 << 1 << "0.1";
        QTest::newRow("stored above its decimal") << 0.35 << 1 << "0.3";
        QTest::newRow("plain") << 37.5 << 1 << "37.5";
        QTest::newRow("zero") << 0.0 << 1 << "0.0";
        QTest::newRow("hundred") << 100.0 << 1 << "100.0";
        QTest::newRow("whole") << 2.5 << 0 << "2";
    }
    void format_fixed() {
        QFETCH(double, value);
        QFETCH(int, decimals);
        QFETCH(QString, text);
        QCOMPARE(orvanta::format_fixed(value, decimals), text);
    }
    void format_fixed_agrees_with_printf() {
        // Every tenth of a percent a 4 MB read in 4 KB chunks passes through.
        for (int chunk = 0; chunk <= 1024; ++chunk) {
            const double percent = chunk / 1024.0 * 100.0;
            char expected[32];
            std::snprintf(expected, sizeof expected, "%.1f", percent);
            QCOMPARE(orvanta::format_fixed(percent, 1),
                     QString::fromLatin1(expected).replace(QLatin1Char(','), QLatin1Char('.')));
        }
    }

    void calculate_md5_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("digest");
        QTest::newRow("empty file") << QByteArray() << "d41d8cd98f00b204e9800998ecf8427e";
        QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72";
        // Longer than several chunks and not a multiple of the chunk size.
        QTest::newRow("20000 x a")
            << QByteArray(20000, 'a')
            << QString::fromLatin1(
                   QCryptographicHash::hash(QByteArray(20000, 'a'), QCryptographicHash::Md5)
                       .toHex());
    }
    void calculate_md5() {
        QFETCH(QByteArray, content);
        QFETCH(QString, digest);
        QTemporaryDir dir;
        const QString path = dir.filePath("image.bin");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
        file.close();
        QCOMPARE(orvanta::calculate_md5(path), digest);
        QCOMPARE(orvanta::calculate_md5(path, 7), digest);
    }
    void calculate_md5_failures_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("missing file") << "missing.bin";
        QTest::newRow("a folder") << ".";
    }
    void calculate_md5_failures() {
        QFETCH(QString, name);
        QTemporaryDir dir;
        try {
            orvanta::calculate_md5(dir.filePath(name));
            QFAIL("no error");
        } catch (const CoreError& error) {
            QVERIFY2(error.text().startsWith("Failed to calculate MD5: "),
                     qPrintable(error.text()));
        }
    }

    void timestamps() {
        const QString stamp = get_timestamp();
        QVERIFY2(QRegularExpression("^\\d{8}_\\d{6}$").match(stamp).hasMatch(), qPrintable(stamp));
        const QDateTime parsed = QDateTime::fromString(stamp, "yyyyMMdd_HHmmss");
        QVERIFY(parsed.isValid());
        QVERIFY(qAbs(parsed.secsTo(QDateTime::currentDateTime())) < 120);

        QCOMPARE(get_timestamp(QString()), QString());
        QCOMPARE(get_timestamp(QStringLiteral("%Y")), QString::number(QDate::currentDate().year()));
        QCOMPARE(get_timestamp(QStringLiteral("[%Z%z] 100%%")), QStringLiteral("[] 100%"));

        const QString readable = get_readable_timestamp();
        QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d $")
                     .match(readable)
                     .hasMatch(),
                 qPrintable(readable));
    }

    void ensure_directory_creates_parents_and_accepts_existing() {
        QTemporaryDir dir;
        const QString nested = dir.filePath("a/b/c");
        orvanta::ensure_directory(nested);
        QVERIFY(QFileInfo(nested).isDir());
        QFile marker(nested + "/keep.txt");
        QVERIFY(marker.open(QIODevice::WriteOnly));
        marker.close();
        orvanta::ensure_directory(nested);
        QVERIFY(QFile::exists(nested + "/keep.txt"));
    }
    void ensure_directory_fails_on_a_file_in_the_way() {
        QTemporaryDir dir;
        QFile blocker(dir.filePath("a"));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        QVERIFY_THROWS_EXCEPTION(CoreError, orvanta::ensure_directory(dir.filePath("a")));
        QVERIFY_THROWS_EXCEPTION(CoreError, orvanta::ensure_directory(dir.filePath("a/b")));
    }

    void console_lines_stay_single_lines() {
        orvanta::testing::StdoutCapture capture;
        console_line(QString::fromUtf8("Failed: a\nb\r\nc\rd \u2713"));
        console_line(QString());
        QCOMPARE(capture.lines(), (QStringList{QString::fromUtf8("Failed: a b c d \u2713"), ""}));
    }

    void sanitize_mac_address_data() {
        QTest::addColumn<QString>("mac");
        QTest::addColumn<QString>("safe");
        QTest::newRow("colons") << "aa:bb:cc:01:02:03"
                                << "aa_bb_cc_01_02_03";
        QTest::newRow("dashes") << "AA-BB-CC-01-02-03"
                                << "AA_BB_CC_01_02_03";
        QTest::newRow("mixed") << "aa:bb-cc"
                               << "aa_bb_cc";
        QTest::newRow("unknown") << "unknown"
                                 << "unknown";
        QTest::newRow("empty") << ""
                               << "";
    }
    void sanitize_mac_address() {
        QFETCH(QString, mac);
        QFETCH(QString, safe);
        QCOMPARE(orvanta::sanitize_mac_address(mac), safe);
    }
};

QTEST_GUILESS_MAIN(TestUtils)
#include "test_utils.moc"
