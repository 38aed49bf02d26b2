#pragma once
// The window's "Backup" group: the backup location with its Browse button, the warning, "Start
// Backup" and the progress display (label and percentage, bar, text) that backup and restore
// share. Widgets only; the window binds them to its values and handlers.

#include <QGroupBox>

class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;

namespace orvanta {

class BackupGroup : public QGroupBox {
public:
    // The bar's steps per percent: it moves in tenths of a percent, so with every chunk.
    static constexpr int PROGRESS_STEPS_PER_PERCENT = 10;

    explicit BackupGroup(QWidget* parent);

    QLineEdit* backup_dir_entry = nullptr;
    QPushButton* browse_backup_btn = nullptr;
    QPushButton* backup_btn = nullptr;
    QLabel* progress_percent_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
};

} // namespace orvanta
