#include "gui/window_widgets.h"

#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace orvanta::widgets {

const QString& style_sheet() {
    static const QString sheet = QStringLiteral(R"(
QProgressBar[styleName="green.Horizontal.TProgressbar"] {
    background-color: #e0e0e0;
    border: 1px solid #cccccc;
    min-height: 16px;
}
QProgressBar[styleName="green.Horizontal.TProgressbar"]::chunk {
    background-color: #4CAF50;
    border-top: 1px solid #5CB85C;
    border-left: 1px solid #5CB85C;
    border-bottom: 1px solid #45A049;
    border-right: 1px solid #45A049;
}
QPushButton[styleName="Big.TButton"] {
    font-size: 11pt;
    font-weight: bold;
}
QLabel#status_label, QLabel#progress_label, QLabel#version_label {
    color: gray;
}
QLabel#backup_warning {
    color: #d97706;
}
QLabel#restore_warning {
    color: #dc2626;
}
QLabel#progress_percent_label {
    color: #4CAF50;
    font-size: 10pt;
    font-weight: bold;
}
)");
    return sheet;
}

int button_width(QPushButton* button, int chars) {
    const int text = button->fontMetrics().horizontalAdvance(QLatin1Char('0')) * chars;
    return text + 2 * button->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button);
}

QLabel* make_label(const QString& text, QWidget* parent, const QString& name) {
    auto* label = new QLabel(text, parent);
    if (!name.isEmpty())
        label->setObjectName(name);
    return label;
}

QFrame* make_warning_box(const QString& text, const QString& name, QWidget* parent) {
    auto* box = new QFrame(parent);
    box->setObjectName(name + QStringLiteral("_box"));
    box->setFrameStyle(QFrame::Box | QFrame::Raised);
    box->setLineWidth(1);
    box->setMidLineWidth(0);
    auto* layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* label = make_label(text, box, name);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setMargin(10);
    layout->addStretch(1);
    layout->addWidget(label);
    layout->addStretch(1);
    return box;
}

QHBoxLayout* centred_row(QWidget* widget) {
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(widget);
    row->addStretch(1);
    return row;
}

QVBoxLayout* group_layout(QGroupBox* group) {
    auto* layout = new QVBoxLayout(group);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(0);
    return layout;
}

} // namespace orvanta::widgets
