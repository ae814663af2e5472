#pragma once
// The look of the form widgets of the target row and the target dialog: entries, labels,
// checkboxes, comboboxes, and cells that space a widget in a grid.
// Thread contract: UI thread only.

#include <QString>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QWidget;

namespace ritmora::form {

// An entry `chars` digits wide: FIELD_BG, FG text and cursor, FONT_MONO, a 1 px ACCENT2 border
// that turns GREEN while the entry has the focus and ACCENT while it is marked refused.
void style_entry(QLineEdit* entry, int chars);
// Marks an entry whose text cannot be taken (or clears the mark).
void mark_refused(QLineEdit* entry, bool refused);
bool is_marked_refused(const QLineEdit* entry);

// A plain label in FONT_LABEL, `fg` on `bg`.
void style_label(QLabel* label, const char* fg, const char* bg);
// A checkbox in FONT_LABEL: `fg` text on its parent's background, a DARK_BG indicator.
void style_checkbox(QCheckBox* box, const char* fg);

// The style sheet of read-only comboboxes: a DARK_BG field, FG text (FG_DIM when disabled), an FG
// arrow on an ACCENT2 button and border, FG on ACCENT2 for selected text; the drop-down list
// DARK_BG with FG text and FG on ACCENT2 for the selected line.
QString combobox_style();
// Applies the combobox look and FONT_LABEL; the field is `chars` characters wide.
void style_combobox(QComboBox* box, int chars);

// A transparent cell holding `w` at its left, with the given spacing around it in px; the cell
// takes w's parent.
QWidget* padded(QWidget* w, int left, int top, int right, int bottom);

}  // namespace ritmora::form
