// The main window's preset bar and targets panel: their buttons and dots, rebuilt from the
// configuration, and the looks the controller gives them.
#include "app/main_window_ui.h"

#include <QFontMetrics>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStringList>

#include "osc/osc_sender.h"
#include "theme/theme.h"
#include "widgets/target_dot.h"

namespace ritmora {

namespace {
QString q(const char* s) { return QString::fromUtf8(s); }
}  // namespace

// Greedy wrap by measured pixels: words join the open line while it still fits px, otherwise that
// line is closed and the word starts the next. With px 100, words 60, 30 and 50 wide and a space
// of 4, the first two share a line (94) and the third goes below. Runs of spaces collapse, and an
// empty text gives an empty string.
QString MainWindowUi::wrap_button_text(const QString& text, const QFont& font, int px) {
    QFontMetrics fm(font);
    QStringList lines;
    QString line;
    auto flush = [&] {
        if (!line.isEmpty()) lines << line;
        line.clear();
    };
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        QString candidate = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
        if (fm.horizontalAdvance(candidate) <= px) {
            line = candidate;
            continue;
        }
        flush();
        // A word wider than the wrap width is broken where it reaches it.
        QString part;
        for (QChar c : word) {
            // The empty test lets a piece take at least one character, so a glyph wider than px
            // still gets a line and no blank lines arise.
            if (!part.isEmpty() && fm.horizontalAdvance(part + c) > px) {
                lines << part;
                part.clear();
            }
            part += c;
        }
        // The last piece stays open, so the next word may still join it.
        line = part;
    }
    flush();
    QString joined = lines.join(QLatin1Char('\n'));
    // Qt reads a single & in button text as a shortcut marker. Doubling comes after the measuring,
    // which must see the text as it is drawn.
    joined.replace(QLatin1Char('&'), QStringLiteral("&&"));
    return joined;
}

void MainWindowUi::_fill_preset_bar(const Json& presets, const std::string& active) {
    // Deleted later: the rebuild may run from inside a button's own click.
    for (auto& [name, btn] : preset_order) {
        preset_grid_->removeWidget(btn);
        // Deletion waits for the event loop, so without hiding, the old button would stay on
        // screen over the new ones.
        btn->hide();
        btn->deleteLater();
    }
    preset_order.clear();
    _preset_btns.clear();
    if (presets.is_object()) {
        int k = 0;
        const QFont& font = theme::fonts().FONT_LABEL;
        for (auto it = presets.begin(); it != presets.end(); ++it, ++k) {
            const std::string name = it.key();
            auto* b = make_flat(_preset_bar_frame, wrap_button_text(QString::fromStdString(name), font, PRESET_WRAP_PX),
                                theme::ACCENT2, theme::FG, font, 0, 4, nullptr);
            b->setProperty("preset_name", QString::fromStdString(name));
            b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            auto apply = actions_.apply_preset;
            // The name is captured by value, because the click comes long after this loop's
            // variables are gone.
            QObject::connect(b, &QPushButton::clicked, b, [apply, name] {
                if (apply) apply(name);
            });
            // Fills row by row: with three columns, say, k = 4 lands in row 1, column 1.
            preset_grid_->addWidget(b, k / PRESET_COLUMNS, k % PRESET_COLUMNS);
            b->show();  // children made after the window is shown are hidden until shown
            preset_order.emplace_back(name, b);
            _preset_btns[name] = b;
        }
    }
    _update_preset_buttons(active);
}

void MainWindowUi::_update_preset_buttons(const std::string& active) {
    for (auto& [name, btn] : preset_order) {
        if (name == active)
            theme::recolor_button(btn, q(theme::ACCENT), q(theme::DARK_BG));
        else
            theme::recolor_button(btn, q(theme::ACCENT2), q(theme::FG));
    }
}

void MainWindowUi::_refresh_dots(const Json& targets) {
    for (TargetDot* d : dot_order) {
        dots_layout_->removeWidget(d);
        d->hide();
        d->deleteLater();
    }
    dot_order.clear();
    _target_dots.clear();
    while (QLayoutItem* item = dots_layout_->takeAt(0)) delete item;
    // Emptying the layout deleted its items but not the link label, a child of the frame, so the
    // label is put back behind a fresh stretch.
    dots_layout_->addStretch(1);
    dots_layout_->addWidget(link_label_);
    if (!targets.is_array()) return;
    for (const Json& t : targets) {
        const std::string lbl = target_label(t);
        // A field that is absent or of another type keeps its default: enabled, and udp.
        bool enabled = true;
        std::string protocol = "udp";
        if (t.is_object()) {
            if (auto e = t.find("enabled"); e != t.end() && e->is_boolean()) enabled = e->get<bool>();
            if (auto p = t.find("protocol"); p != t.end() && p->is_string()) protocol = p->get<std::string>();
        }
        auto* dot = new TargetDot(_dots_frame, QString::fromStdString(lbl), enabled, QString::fromStdString(protocol));
        // The label is last, so count - 1 inserts just before it. From [stretch, label] the dot
        // goes to index 1, then its gap to index 2, giving [stretch, dot, gap, label]; the next
        // dot follows that gap.
        dots_layout_->insertWidget(dots_layout_->count() - 1, dot);
        dots_layout_->insertSpacing(dots_layout_->count() - 1, 16);
        dot->show();
        dot_order.push_back(dot);
        // With equal labels the map keeps the later dot, while dot_order holds both.
        _target_dots[lbl] = dot;
    }
}

// No value hides the label, while zero is a real count and reads "0 peers".
void MainWindowUi::set_link_peers(std::optional<std::size_t> peers) {
    if (!peers) {
        link_label_->hide();
        return;
    }
    link_label_->setText(*peers == 1 ? q("Link · 1 peer") : q("Link · %1 peers").arg(*peers));
    link_label_->show();
}

// A label without a dot is ignored, so a call naming a target gone since the last rebuild does
// nothing.
void MainWindowUi::_flash_target_dot(const std::string& label) {
    if (auto it = _target_dots.find(label); it != _target_dots.end()) it->second->flash();
}

void MainWindowUi::_set_target_error(const std::string& label, bool has_error) {
    if (auto it = _target_dots.find(label); it != _target_dots.end()) it->second->set_error(has_error);
}

void MainWindowUi::clear_target_errors() {
    // Goes through the list and not the map, so dots sharing a label are reset too.
    for (TargetDot* d : dot_order) d->set_error(false);
}

}  // namespace ritmora
