// The window as built: layout, texts, colours, fonts, named styles, initial states, the help box,
// the centring arithmetic, and errors escaping a handler. Offscreen, with scripted prompts.

#include "esp_images.h"
#include "gui/main_window.h"
#include "scripted_prompts.h"
#include "stdout_capture.h"
#include "test_files.h"

#include <QApplication>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unistd.h>

using namespace orvanta;
using orvanta::test::ScriptedPrompts;
using orvanta::testing::StderrCapture;

Q_DECLARE_METATYPE(orvanta::DefaultAnswer)

namespace {

QList<QLabel*> labels_with_text(QWidget* root, const QString& text) {
    QList<QLabel*> found;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->text() == text)
            found << label;
    return found;
}

QRect global_rect(QWidget* widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)), widget->size());
}

} // namespace

class TestMainWindow : public QObject {
    Q_OBJECT

private:
    QTemporaryDir backup_root;
    std::shared_ptr<ScriptedPrompts> prompts;
    std::unique_ptr<MainWindow> window;

    MainWindowOptions options() {
        MainWindowOptions result;
        result.prompts = prompts;
        result.port_enumerator = [] {
            return QList<SerialPort>{};
        };
        result.session_factory = [](const QString&, int,
                                    int) -> std::unique_ptr<BootloaderSession> {
            throw BootloaderError(QStringLiteral("no device in this test"));
        };
        result.backup_root = backup_root.path();
        result.open_folder = [](const QString&) {
        };
        return result;
    }

private slots:
    void init() {
        prompts = std::make_shared<ScriptedPrompts>();
        window = std::make_unique<MainWindow>(options());
        window->root->show();
        QVERIFY(QTest::qWaitForWindowExposed(window->root.get()));
    }
    void cleanup() { window.reset(); }

    void window_is_titled_and_fixed_size() {
        QCOMPARE(window->root->windowTitle(), QStringLiteral("Orvanta Firmware Backup Tool"));
        QCOMPARE(window->root->size(), QSize(600, 800));
        QCOMPARE(window->root->minimumSize(), QSize(600, 800));
        QCOMPARE(window->root->maximumSize(), QSize(600, 800));
    }

    void groups_are_stacked_in_order() {
        const QStringList titles{QStringLiteral("Device Selection"), QStringLiteral("Backup"),
                                 QStringLiteral("Restore")};
        int previous_bottom = -1;
        for (const QString& title : titles) {
            QGroupBox* group = nullptr;
            for (QGroupBox* candidate : window->root->findChildren<QGroupBox*>())
                if (candidate->title() == title)
                    group = candidate;
            QVERIFY2(group, qPrintable(title));
            const QRect rect = global_rect(group);
            QVERIFY2(rect.top() >= previous_bottom + 10, qPrintable(title)); // gap of 10 below
            QCOMPARE(rect.left(), 10);                                       // outer padding
            QCOMPARE(rect.right(), 600 - 10 - 1);                            // fills the width
            previous_bottom = rect.bottom();
        }
        QVERIFY(global_rect(window->help_btn).top() > previous_bottom);
    }

    void every_text_is_shown_data() {
        QTest::addColumn<QString>("text");
        for (const char* text :
             {"Port:", "Status:", "No device connected", "Backup Location:", "Progress:", "0%",
              "Ready", "Backup File:", "v" ORVANTA_PROJECT_VERSION})
            QTest::newRow(text) << QString::fromUtf8(text);
        QTest::newRow("backup warning") << QStringLiteral(
            "⚠️  Full 4MB flash backup includes bootloader and encrypted data.\n"
            "    Backup is device-specific (MAC address bound).\n"
            "    Process takes approximately 2-5 minutes.");
        QTest::newRow("restore warning") << QStringLiteral(
            "⚠️  WARNING: Restore will ERASE and OVERWRITE all device flash!\n"
            "    Only restore backups from THE SAME device (MAC verified).\n"
            "    Restoring wrong backup may brick your device!");
    }
    void every_text_is_shown() {
        QFETCH(QString, text);
        const QList<QLabel*> found = labels_with_text(window->root.get(), text);
        QCOMPARE(found.size(), 1);
        QVERIFY(found.first()->isVisible());
    }

    void buttons_have_their_texts() {
        QCOMPARE(window->refresh_btn->text(), QStringLiteral("Refresh"));
        QCOMPARE(window->browse_backup_btn->text(), QStringLiteral("Browse..."));
        QCOMPARE(window->backup_btn->text(), QStringLiteral("Start Backup"));
        QCOMPARE(window->browse_restore_btn->text(), QStringLiteral("Browse..."));
        QCOMPARE(window->restore_btn->text(), QStringLiteral("Start Restore"));
        QCOMPARE(window->open_folder_btn->text(), QStringLiteral("Open Backup Folder"));
        QCOMPARE(window->help_btn->text(), QStringLiteral("Help"));
        for (QPushButton* button : window->root->findChildren<QPushButton*>())
            QVERIFY2(button->isVisible(), qPrintable(button->text()));
    }

    void colours_and_fonts_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QColor>("colour");
        QTest::newRow("status") << "status_label" << QColor(QStringLiteral("gray"));
        QTest::newRow("progress text") << "progress_label" << QColor(QStringLiteral("gray"));
        QTest::newRow("version") << "version_label" << QColor(QStringLiteral("gray"));
        QTest::newRow("backup warning") << "backup_warning" << QColor(QStringLiteral("#d97706"));
        QTest::newRow("restore warning") << "restore_warning" << QColor(QStringLiteral("#dc2626"));
        QTest::newRow("percentage")
            << "progress_percent_label" << QColor(QStringLiteral("#4CAF50"));
    }
    void colours_and_fonts() {
        QFETCH(QString, name);
        QFETCH(QColor, colour);
        auto* label = window->root->findChild<QLabel*>(name);
        QVERIFY(label);
        QCOMPARE(label->palette().color(QPalette::WindowText), colour);
    }

    void named_styles_are_applied() {
        QCOMPARE(window->progress_bar->property(MainWindow::STYLE_PROPERTY).toString(),
                 QStringLiteral("green.Horizontal.TProgressbar"));
        for (QPushButton* button : {window->backup_btn, window->restore_btn}) {
            QCOMPARE(button->property(MainWindow::STYLE_PROPERTY).toString(),
                     QStringLiteral("Big.TButton"));
            QVERIFY(button->font().bold());
            QCOMPARE(button->font().pointSize(), 11);
            QCOMPARE(button->font().family(), QApplication::font().family());
        }
        QVERIFY(!window->refresh_btn->font().bold());
        QVERIFY(window->progress_percent_label->font().bold());
        QCOMPARE(window->progress_percent_label->font().pointSize(), 10);
    }

    void rows_are_arranged_as_drawn() {
        // Port row: label, drop-down, button from the left, side by side.
        const QRect port_label = global_rect(labels_with_text(window->root.get(), "Port:").first());
        const QRect combo = global_rect(window->port_combo);
        const QRect refresh = global_rect(window->refresh_btn);
        QVERIFY(port_label.right() < combo.left());
        QVERIFY(combo.right() < refresh.left());
        // The drop-down is about 30 characters wide, the Refresh button at least 10.
        const int digit = window->port_combo->fontMetrics().horizontalAdvance(QLatin1Char('0'));
        QVERIFY(combo.width() >= 30 * digit);
        QVERIFY(refresh.width() >= 10 * digit);
        QVERIFY(global_rect(window->browse_backup_btn).width() >= 12 * digit);
        // Start buttons centred in their groups.
        for (QPushButton* button : {window->backup_btn, window->restore_btn}) {
            const QRect group = global_rect(button->parentWidget());
            QVERIFY(qAbs(global_rect(button).center().x() - group.center().x()) <= 1);
        }
        // Percentage at the right of the progress header; the bar fills the width.
        const QRect percent = global_rect(window->progress_percent_label);
        const QRect bar = global_rect(window->progress_bar);
        QVERIFY(qAbs(percent.right() - bar.right()) <= 1);
        QVERIFY(percent.bottom() < bar.top());
        QVERIFY(bar.bottom() < global_rect(window->progress_label).top());
        QCOMPARE(global_rect(window->progress_label).left(), bar.left());
        // Footer: the version label at the right edge.
        const QRect version = global_rect(window->root->findChild<QLabel*>("version_label"));
        QCOMPARE(version.right(), 600 - 10 - 1);
        QVERIFY(global_rect(window->open_folder_btn).right() <
                global_rect(window->help_btn).left());
    }

    void controls_start_in_their_states() {
        QVERIFY(!window->backup_btn->isEnabled());
        QVERIFY(!window->restore_btn->isEnabled());
        for (QWidget* control : std::initializer_list<QWidget*>{
                 window->refresh_btn, window->port_combo, window->browse_backup_btn,
                 window->browse_restore_btn, window->open_folder_btn, window->help_btn})
            QVERIFY2(control->isEnabled(), control->objectName().toUtf8());
        QVERIFY(!window->port_combo->isEditable());
        auto* dir_entry = window->root->findChild<QLineEdit*>("backup_dir_entry");
        auto* file_entry = window->root->findChild<QLineEdit*>("restore_file_entry");
        QVERIFY(dir_entry->isReadOnly());
        QVERIFY(file_entry->isReadOnly());
        QCOMPARE(dir_entry->text(), backup_root.path());
        QCOMPARE(window->backup_dir_var.get(), backup_root.path());
        QCOMPARE(file_entry->text(), QStringLiteral("No file selected"));
        QCOMPARE(window->progress_bar->value(), 0);
        QCOMPARE(window->progress_var.get(), 0.0);
        QCOMPARE(window->port_var.get(), QString());
        QVERIFY(!window->selected_port.load());
        QVERIFY(!window->chip_info.load());
        QCOMPARE(window->running_operation(), Operation::None);
        QVERIFY(!window->operation_control());
    }

    // Choosing a backup file shows, under the file field, what its set holds, read from the file
    // off the UI thread; the restore's controls and questions stay as they were.
    void a_chosen_file_shows_what_its_set_holds() {
        QLabel* summary = window->root->findChild<QLabel*>(QStringLiteral("restore_summary"));
        QVERIFY(summary);
        QCOMPARE(summary->text(), QString());
        QVERIFY(!summary->isVisible()); // the window as it starts is unchanged
        QTemporaryDir set;
        const QString image = set.filePath(QStringLiteral("firmware_full.bin"));
        QVERIFY(testing::write_all(image, testing::nvs_flash()));
        QVERIFY(testing::write_all(set.filePath(QStringLiteral("backup_info.txt")),
                                   "Orvanta Firmware Backup\nBackup Time: 2026-03-07 09:05:00\n"
                                   "Chip Type: ESP32-D0WD-V3 (revision v3.0)\n"
                                   "MAC Address: 24:0a:c4:12:34:56\n"));
        prompts->choices << image;
        window->browse_restore_btn->click();
        // The UI thread did not read the file: the text comes when the worker posts it.
        QCOMPARE(summary->text(), QStringLiteral("Reading the backup file..."));
        QTRY_COMPARE(summary->text(),
                     QString::fromUtf8("Backup of ESP32-D0WD-V3 (revision v3.0), 2026-03-07 "
                                       "09:05:00\nFirmware blink 1.2.0 \u00b7 configuration: 5 "
                                       "namespaces, 27 keys"));
        QVERIFY(summary->isVisible());
        QVERIFY(global_rect(summary).top() > global_rect(window->browse_restore_btn).bottom());
        // Both lines fit in the fixed-size window, above the footer.
        QTRY_VERIFY(summary->height() >= summary->sizeHint().height());
        QVERIFY(global_rect(summary).bottom() < global_rect(window->restore_btn).top());
        QVERIFY(global_rect(window->restore_btn).bottom() < global_rect(window->help_btn).top());
        QVERIFY(!window->restore_btn->isEnabled()); // no device read: unchanged
        QCOMPARE(prompts->titles(), QStringList{QStringLiteral("Select Backup File")});

        // A file that is no image says so.
        const QString other = set.filePath(QStringLiteral("notes.bin"));
        QVERIFY(testing::write_all(other, QByteArray(4096, char(0xFF))));
        prompts->choices << other;
        window->browse_restore_btn->click();
        QTRY_COMPARE(summary->text(),
                     QStringLiteral("Backup of ESP32-D0WD-V3 (revision v3.0), 2026-03-07 "
                                    "09:05:00\nThe image is blank: it holds no firmware"));
    }

    // The set's device notes are part of what the summary says of it.
    void a_chosen_file_shows_its_device_notes() {
        QLabel* summary = window->root->findChild<QLabel*>(QStringLiteral("restore_summary"));
        QVERIFY(summary);
        QTemporaryDir set;
        const QString image = set.filePath(QStringLiteral("firmware_full.bin"));
        QVERIFY(testing::write_all(image, QByteArray(4096, char(0xFF))));
        QVERIFY(testing::write_all(set.filePath(QStringLiteral("backup_info.txt")),
                                   "Orvanta Firmware Backup\nChip Type: ESP32-S3\n"));
        QVERIFY(testing::write_all(set.filePath(QStringLiteral("device_notes.txt")),
                                   "Orvanta Firmware Backup - device notes\n"
                                   "Flash Encryption: on: encrypted\n"));
        prompts->choices << image;
        window->browse_restore_btn->click();
        QTRY_COMPARE(summary->text(),
                     QStringLiteral("Backup of ESP32-S3\nDevice note: Flash Encryption: on: "
                                    "encrypted\nThe image is blank: it holds no firmware"));
    }

    void help_shows_the_help_text() {
        QTest::mouseClick(window->help_btn, Qt::LeftButton);
        QCOMPARE(prompts->calls.size(), 1);
        QCOMPARE(prompts->calls[0].kind, QStringLiteral("info"));
        QCOMPARE(prompts->calls[0].title, QStringLiteral("Help"));
        QCOMPARE(prompts->calls[0].text,
                 QStringLiteral("Orvanta Firmware Backup Tool\n"
                                "Version " ORVANTA_PROJECT_VERSION "\n"
                                "\n"
                                "HOW TO USE - BACKUP:\n"
                                "1. Connect your Orvanta device via USB\n"
                                "2. Click 'Refresh' to detect the device\n"
                                "3. Verify device information is displayed\n"
                                "4. Click 'Start Backup' to begin\n"
                                "5. Wait 3-4 minutes for backup to complete\n"
                                "\n"
                                "HOW TO USE - RESTORE:\n"
                                "1. Connect the SAME device (MAC verified)\n"
                                "2. Click 'Browse' to select backup file\n"
                                "3. Verify MAC addresses match\n"
                                "4. Click 'Start Restore' (multiple confirmations)\n"
                                "5. Wait 5-10 minutes, do NOT disconnect\n"
                                "\n"
                                "IMPORTANT:\n"
                                "• Do not disconnect device during operations\n"
                                "• Backup is device-specific (MAC address bound)\n"
                                "• Can only restore to the SAME device\n"
                                "• Keep backups in a safe location\n"
                                "• Restore will ERASE all current data\n"
                                "\n"
                                "TROUBLESHOOTING:\n"
                                "• Check USB cable (use data cable, not charge-only)\n"
                                "• Try different USB port (prefer USB 2.0)\n"
                                "• Close PlatformIO Monitor or Arduino IDE\n"
                                "• Unplug device, wait 5 seconds, plug back in\n"
                                "• Restart application if issues persist"));
    }

    void an_error_in_a_handler_is_reported_and_the_window_goes_on() {
        prompts->on_call = [](const auto&) {
            throw std::runtime_error("dialog exploded");
        };
        StderrCapture capture;
        QTest::mouseClick(window->help_btn, Qt::LeftButton);
        const QString written = capture.text();
        QVERIFY2(written.contains(QStringLiteral("dialog exploded")), qPrintable(written));
        prompts->on_call = nullptr;
        QTest::mouseClick(window->help_btn, Qt::LeftButton);
        QCOMPARE(prompts->calls.size(), 2);
        QVERIFY(window->root->isVisible());
    }

    void message_boxes_show_their_text_as_plain_text() {
        const QString text = QStringLiteral("Backup MAC:  <b>aa:bb</b>\n\n&amp; more");
        const auto box = make_message_box(QMessageBox::Warning, window->root.get(),
                                          QStringLiteral("⚠️ LAST CHANCE"), text,
                                          QMessageBox::Yes | QMessageBox::No);
        QCOMPARE(box->textFormat(), Qt::PlainText);
        QCOMPARE(box->text(), text);
        QCOMPARE(box->windowTitle(), QStringLiteral("⚠️ LAST CHANCE"));
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
    }

    void yes_no_questions_answer_enter_with_their_default_data() {
        QTest::addColumn<DefaultAnswer>("default_answer");
        QTest::addColumn<bool>("yes");
        QTest::newRow("default Yes") << DefaultAnswer::Yes << true;
        QTest::newRow("default No") << DefaultAnswer::No << false;
    }
    void yes_no_questions_answer_enter_with_their_default() {
        QFETCH(DefaultAnswer, default_answer);
        QFETCH(bool, yes);
        // Presses Enter in the real box once it is shown.
        QTimer enter;
        connect(&enter, &QTimer::timeout, this, [&] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                enter.stop();
                QTest::keyClick(box, Qt::Key_Return);
            }
        });
        enter.start(10);
        QtPrompts real;
        QCOMPARE(real.ask_yes_no(window->root.get(), QStringLiteral("⚠️ LAST CHANCE"),
                                 QStringLiteral("Last chance to cancel!"), default_answer),
                 yes);
    }

    void centred_position_data() {
        QTest::addColumn<QSize>("screen");
        QTest::addColumn<QPoint>("expected");
        QTest::newRow("full hd") << QSize(1920, 1080) << QPoint(660, 140);
        QTest::newRow("odd width and height") << QSize(1921, 1081) << QPoint(660, 140);
        QTest::newRow("odd below even") << QSize(1279, 1023) << QPoint(339, 111);
        QTest::newRow("shorter than the window") << QSize(1366, 768) << QPoint(383, -16);
        QTest::newRow("smaller than the window") << QSize(500, 700) << QPoint(-50, -50);
        QTest::newRow("one pixel smaller") << QSize(599, 799) << QPoint(-1, -1);
        QTest::newRow("exactly the window") << QSize(600, 800) << QPoint(0, 0);
    }
    void centred_position() {
        QFETCH(QSize, screen);
        QFETCH(QPoint, expected);
        QCOMPARE(centred_window_position(screen, QSize(600, 800)), expected);
    }

    void run_places_the_window_and_returns_when_it_is_closed() {
        window->root->hide();
        // Closes the window as soon as run() has shown it.
        QTimer closer;
        QSize shown_size;
        connect(&closer, &QTimer::timeout, this, [&] {
            if (window->root->isVisible()) {
                shown_size = window->root->size();
                window->root->close();
            }
        });
        closer.start(10);
        window->run();
        QCOMPARE(shown_size, QSize(600, 800));
        QVERIFY(!window->root->isVisible());
        const QSize screen = window->root->screen()->geometry().size();
        QCOMPARE(window->root->pos(), centred_window_position(screen, QSize(600, 800)));
    }
};

QTEST_MAIN(TestMainWindow)
#include "tst_main_window.moc"
