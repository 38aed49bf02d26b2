#pragma once
// The window's "Restore" group: the backup file with its Browse button and what it holds, the
// warning and "Start Restore". Widgets only; the window binds them to its values and handlers.

#include <QGroupBox>

class QLabel;
class QLineEdit;
class QPushButton;

namespace orvanta {

class RestoreGroup : public QGroupBox {
public:
    explicit RestoreGroup(QWidget* parent);

    QLineEdit* restore_file_entry = nullptr;
    QPushButton* browse_restore_btn = nullptr;
    // What the chosen file holds, under the file field; hidden while it says nothing.
    QLabel* summary_label = nullptr;
    QPushButton* restore_btn = nullptr;
};

} // namespace orvanta
