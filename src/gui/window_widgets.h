#pragma once
// The pieces the window's groups are built from, so that each group looks like the others: the
// two named widget styles, labels, the warning box, centred rows and group margins.

#include <QString>

class QFrame;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace orvanta::widgets {

// The two named widget styles; widgets carry the name in the dynamic property STYLE_PROPERTY
// and the window's style sheet defines them.
inline const QString PROGRESS_STYLE = QStringLiteral("green.Horizontal.TProgressbar");
inline const QString BUTTON_STYLE = QStringLiteral("Big.TButton");
inline constexpr const char* STYLE_PROPERTY = "styleName";

// The window's style sheet: the two named styles, the grey and the warning labels, the
// percentage.
const QString& style_sheet();

// The width of `chars` average characters of the widget's font plus the style's button margins.
int button_width(QPushButton* button, int chars);

// A label, named `name` when one is given.
QLabel* make_label(const QString& text, QWidget* parent, const QString& name = QString());

// A box with a 1-pixel ridge holding a warning label at its natural width, centred; the label
// is named `name`, the box `name` + "_box".
QFrame* make_warning_box(const QString& text, const QString& name, QWidget* parent);

// A row holding `widget` centred.
QHBoxLayout* centred_row(QWidget* widget);

// The group's layout: margins of 10, no spacing.
QVBoxLayout* group_layout(QGroupBox* group);

} // namespace orvanta::widgets
