#pragma once
// The window's "Device" group: the port list with its Refresh button, and the device's status.
// Widgets only; the window binds them to its values and handlers.

#include <QGroupBox>

class QComboBox;
class QLabel;
class QPushButton;

namespace orvanta {

class DeviceGroup : public QGroupBox {
public:
    explicit DeviceGroup(QWidget* parent);

    QComboBox* port_combo = nullptr;
    QPushButton* refresh_btn = nullptr;
    QLabel* status_label = nullptr;
    // Under the status after a failed read: why the device did not answer; hidden when empty.
    QLabel* diagnosis_label = nullptr;
};

} // namespace orvanta
