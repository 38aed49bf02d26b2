#include "gui/restore_group.h"

#include "gui/window_texts.h"
#include "gui/window_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvanta {

using namespace widgets;

RestoreGroup::RestoreGroup(QWidget* parent) : QGroupBox(WindowTexts::restore_group(), parent) {
    setObjectName(QStringLiteral("restore_group"));
    auto* restore_layout = group_layout(this);

    restore_layout->addWidget(make_label(WindowTexts::backup_file_label(), this), 0, Qt::AlignLeft);
    restore_layout->addSpacing(10);
    auto* file_row = new QHBoxLayout;
    file_row->setSpacing(0);
    restore_file_entry = new QLineEdit(this);
    restore_file_entry->setObjectName(QStringLiteral("restore_file_entry"));
    restore_file_entry->setReadOnly(true);
    file_row->addWidget(restore_file_entry, 1);
    file_row->addSpacing(5);
    browse_restore_btn = new QPushButton(WindowTexts::browse_button(), this);
    browse_restore_btn->setObjectName(QStringLiteral("browse_restore_btn"));
    browse_restore_btn->setMinimumWidth(button_width(browse_restore_btn, 12));
    file_row->addWidget(browse_restore_btn);
    restore_layout->addLayout(file_row);
    summary_label = make_label(QString(), this, QStringLiteral("restore_summary"));
    summary_label->setContentsMargins(0, 4, 0, 0);
    restore_layout->addWidget(summary_label);
    restore_layout->addSpacing(15);

    restore_layout->addWidget(
        make_warning_box(WindowTexts::restore_warning(), QStringLiteral("restore_warning"), this));
    restore_layout->addSpacing(15);

    restore_btn = new QPushButton(WindowTexts::start_restore_button(), this);
    restore_btn->setObjectName(QStringLiteral("restore_btn"));
    restore_btn->setProperty(STYLE_PROPERTY, BUTTON_STYLE);
    restore_layout->addLayout(centred_row(restore_btn));
}

} // namespace orvanta
