#pragma once
// The look of the settings windows: captioned section frames, labels, checkboxes, entries,
// read-only comboboxes and the flat buttons, all from the theme.
// Thread contract: UI thread only.

#include <QString>

class QCheckBox;
class QComboBox;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace ritmora::settings_style {

// Inner spacing of a section, inside its border and caption.
inline constexpr int SECTION_PAD_X = 8;
inline constexpr int SECTION_PAD_Y = 6;

// Makes `frame` a captioned section on DARK_BG (caption in FG_DIM and FONT_LABEL, drawn into the
// top of a 1 px ACCENT2 border) and gives it a grid with the section's inner spacing.
QGridLayout* make_section(QFrame* frame, const QString& caption);

// FG on DARK_BG, FONT_LABEL.
QLabel* label(QWidget* parent, const QString& text, const char* fg = nullptr);
// FG text, DARK_BG background and indicator, FONT_LABEL.
QCheckBox* checkbox(QWidget* parent, const QString& text);
// FIELD_BG, FG text, FONT_MONO, `chars` characters wide; its 1 px ACCENT2 border turns GREEN with
// the focus, and ACCENT while it holds a text that cannot be stored (set_problem).
QLineEdit* entry(QWidget* parent, int chars);
void set_problem(QLineEdit* entry, const QString& problem);  // empty: no problem
bool has_problem(const QLineEdit* entry);
// A read-only combobox `chars` characters wide (its colours come from combobox_style_sheet).
QComboBox* combobox(QWidget* parent, int chars);
// Flat button with the hand cursor.
QPushButton* flat_button(QWidget* parent, const QString& text, const char* bg, const char* fg, bool head_font,
                         int pad_x, int pad_y);

// The two rows of the Audio Input and Click sections: "API:" and its combobox, then "Device:",
// its combobox and a row for the section's other widgets. The labels share the first column.
struct DeviceRows {
    QLabel* api_label = nullptr;
    QComboBox* api = nullptr;
    QComboBox* device = nullptr;
    QHBoxLayout* row = nullptr;  // right of the device combobox; ends with a stretch once done
};
DeviceRows device_rows(QFrame* section, QGridLayout* grid, int combo_chars);
// Appends "text" and a widget to a row, with 16 px before the label and 4 px after it.
void add_labelled(QHBoxLayout* row, QWidget* parent, const QString& text, QWidget* widget);

// The comboboxes' colours: DARK_BG field, FG text (FG_DIM disabled), ACCENT2 border and arrow
// button with an FG arrow, FG on ACCENT2 for the selection; drop-down lists alike.
QString combobox_style_sheet();

}  // namespace ritmora::settings_style
