#include "gui/device_group.h"

#include "gui/window_texts.h"
#include "gui/window_widgets.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvanta {

using namespace widgets;

DeviceGroup::DeviceGroup(QWidget* parent) : QGroupBox(WindowTexts::device_group(), parent) {
    setObjectName(QStringLiteral("device_group"));
    auto* device_layout = group_layout(this);

    auto* port_row = new QHBoxLayout;
    port_row->setSpacing(0);
    port_row->addWidget(make_label(WindowTexts::port_label(), this));
    port_row->addSpacing(5);
    port_combo = new QComboBox(this);
    port_combo->setObjectName(QStringLiteral("port_combo"));
    port_combo->setEditable(false);
    port_combo->setMinimumContentsLength(30);
    port_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    port_row->addWidget(port_combo);
    port_row->addSpacing(5);
    refresh_btn = new QPushButton(WindowTexts::refresh_button(), this);
    refresh_btn->setObjectName(QStringLiteral("refresh_btn"));
    refresh_btn->setMinimumWidth(button_width(refresh_btn, 10));
    port_row->addWidget(refresh_btn);
    port_row->addStretch(1);
    device_layout->addLayout(port_row);

    device_layout->addSpacing(10);
    auto* status_row = new QHBoxLayout;
    status_row->setSpacing(0);
    status_row->addWidget(make_label(WindowTexts::status_label(), this));
    status_row->addSpacing(5);
    status_label = make_label(QString(), this, QStringLiteral("status_label"));
    status_row->addWidget(status_label);
    status_row->addStretch(1);
    device_layout->addLayout(status_row);
    diagnosis_label = make_label(QString(), this, QStringLiteral("diagnosis_label"));
    diagnosis_label->setWordWrap(true);
    diagnosis_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    diagnosis_label->hide();
    device_layout->addWidget(diagnosis_label);
}

} // namespace orvanta
