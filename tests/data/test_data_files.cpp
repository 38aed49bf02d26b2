// The desktop entry, the AppStream metainfo, the man page and the package take their version
// and names from the build; these checks hold them to the project version and to each other.

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

namespace {

const QString APP_ID = QStringLiteral("com.orvanta.firmware_backup");

QString read_text(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll());
}

// The first capture of `pattern` in `text`, or an empty string.
QString capture(const QString& text, const QString& pattern) {
    const auto match = QRegularExpression(pattern, QRegularExpression::MultilineOption).match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

} // namespace

class TestDataFiles : public QObject {
    Q_OBJECT

private slots:
    void every_file_carries_the_project_version_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("pattern");
        QTest::newRow("metainfo release")
            << QStringLiteral(ORVANTA_DATA_BINARY_DIR "/com.orvanta.firmware_backup.metainfo.xml")
            << QStringLiteral("<release version=\"([^\"]*)\"");
        QTest::newRow("man page header")
            << QStringLiteral(ORVANTA_DATA_BINARY_DIR "/orvanta-backup-cli.1")
            << QStringLiteral("^\\.TH .* \"orvanta-backup-cli ([^\"]*)\"");
        QTest::newRow("package") << QStringLiteral(ORVANTA_CPACK_CONFIG)
                                 << QStringLiteral("^set\\(CPACK_PACKAGE_VERSION \"([^\"]*)\"\\)");
    }
    void every_file_carries_the_project_version() {
        QFETCH(QString, path);
        QFETCH(QString, pattern);
        const QString text = read_text(path);
        QVERIFY2(!text.isEmpty(), qPrintable(path));
        QCOMPARE(capture(text, pattern), QStringLiteral(ORVANTA_PROJECT_VERSION));
    }

    void the_desktop_entry_starts_the_window_with_the_installed_icon() {
        const QString entry =
            read_text(QStringLiteral(ORVANTA_DATA_SOURCE_DIR "/") + APP_ID + ".desktop");
        QCOMPARE(capture(entry, "^Exec=(.*)$"), QStringLiteral("orvanta-backup"));
        QCOMPARE(capture(entry, "^Icon=(.*)$"), APP_ID);
        QVERIFY(QFile::exists(QStringLiteral(ORVANTA_DATA_SOURCE_DIR "/icons/") + APP_ID + ".svg"));
    }

    void the_metainfo_launches_the_desktop_entry() {
        const QString metainfo =
            read_text(QStringLiteral(ORVANTA_DATA_BINARY_DIR "/") + APP_ID + ".metainfo.xml");
        QCOMPARE(capture(metainfo, "<id>([^<]*)</id>"), APP_ID);
        QCOMPARE(capture(metainfo, "<launchable type=\"desktop-id\">([^<]*)</launchable>"),
                 APP_ID + ".desktop");
    }
};

QTEST_GUILESS_MAIN(TestDataFiles)
#include "test_data_files.moc"
