#include "gui/backup_group.h"

#include "gui/window_texts.h"
#include "gui/window_widgets.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace orvanta {

using namespace widgets;

BackupGroup::BackupGroup(QWidget* parent) : QGroupBox(WindowTexts::backup_group(), parent) {
    setObjectName(QStringLiteral("backup_group"));
    auto* backup_layout = group_layout(this);

    backup_layout->addWidget(make_label(WindowTexts::backup_location_label(), this), 0,
                             Qt::AlignLeft);
    backup_layout->addSpacing(10);
    auto* dir_row = new QHBoxLayout;
    dir_row->setSpacing(0);
    backup_dir_entry = new QLineEdit(this);
    backup_dir_entry->setObjectName(QStringLiteral("backup_dir_entry"));
    backup_dir_entry->setReadOnly(true);
    dir_row->addWidget(backup_dir_entry, 1);
    dir_row->addSpacing(5);
    browse_backup_btn = new QPushButton(WindowTexts::browse_button(), this);
    browse_backup_btn->setObjectName(QStringLiteral("browse_backup_btn"));
    browse_backup_btn->setMinimumWidth(button_width(browse_backup_btn, 12));
    dir_row->addWidget(browse_backup_btn);
    backup_layout->addLayout(dir_row);
    backup_layout->addSpacing(15);

    backup_layout->addWidget(
        make_warning_box(WindowTexts::backup_warning(), QStringLiteral("backup_warning"), this));
    backup_layout->addSpacing(15);

    backup_btn = new QPushButton(WindowTexts::start_backup_button(), this);
    backup_btn->setObjectName(QStringLiteral("backup_btn"));
    backup_btn->setProperty(STYLE_PROPERTY, BUTTON_STYLE);
    backup_layout->addLayout(centred_row(backup_btn));
    backup_layout->addSpacing(15);

    // The progress display: label and percentage, bar, text.
    auto* progress_header = new QHBoxLayout;
    progress_header->addWidget(make_label(WindowTexts::progress_label(), this));
    progress_header->addStretch(1);
    progress_percent_label =
        make_label(WindowTexts::no_percent(), this, QStringLiteral("progress_percent_label"));
    progress_header->addWidget(progress_percent_label);
    backup_layout->addLayout(progress_header);
    backup_layout->addSpacing(5);
    progress_bar = new QProgressBar(this);
    progress_bar->setObjectName(QStringLiteral("progress_bar"));
    progress_bar->setProperty(STYLE_PROPERTY, PROGRESS_STYLE);
    progress_bar->setRange(0, 100 * PROGRESS_STEPS_PER_PERCENT);
    progress_bar->setTextVisible(false);
    backup_layout->addWidget(progress_bar);
    backup_layout->addSpacing(5);
    progress_label = make_label(QString(), this, QStringLiteral("progress_label"));
    backup_layout->addWidget(progress_label, 0, Qt::AlignLeft);

    backup_layout->addStretch(1);
}

} // namespace orvanta
