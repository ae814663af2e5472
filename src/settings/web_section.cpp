/*
 * Lays out the enable box, the port field and a link in one row, and keeps the link in step with
 * the port text. Showing the address, opening it and saving the port all go through port_of, so
 * they agree on how a given text is read. A text that is no whole number counts as DEFAULT_PORT
 * instead of blocking the save.
 */
#include "settings/web_section.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

#include "settings/number_text.h"
#include "settings/settings_style.h"
#include "theme/theme.h"
#include "widgets/link_label.h"

namespace ritmora {

namespace {
constexpr int PORT_CHARS = 6;
constexpr int PORT_LABEL_LEFT = 24, PORT_LABEL_RIGHT = 4, ENTRY_RIGHT = 8, HINT_RIGHT = 12;

QString q(const char* s) { return QString::fromUtf8(s); }

}  // namespace

WebSection::WebSection(std::function<void(const QString&)> open_url, QWidget* parent)
    : QFrame(parent), open_url_(std::move(open_url)) {
    using namespace settings_style;
    QGridLayout* g = make_section(this, q(" Web Server "));
    auto* row = new QHBoxLayout;
    row->setSpacing(0);
    _enabled = checkbox(this, q("Enable web server"));
    _enabled->setChecked(true);
    row->addWidget(_enabled);
    row->addSpacing(PORT_LABEL_LEFT);
    row->addWidget(label(this, q("Port:")));
    row->addSpacing(PORT_LABEL_RIGHT);
    _port = entry(this, PORT_CHARS);
    _port->setText(q("5000"));
    row->addWidget(_port);
    row->addSpacing(ENTRY_RIGHT);
    row->addWidget(label(this, q("(changes take effect on next launch)"), theme::FG_DIM));
    row->addSpacing(HINT_RIGHT);
    _url = new LinkLabel(QString(), this, [this] { _open_web_ui(); });
    _url->setTextFormat(Qt::PlainText);
    _url->setFont(theme::fonts().FONT_LABEL);
    theme::set_colors(_url, theme::DARK_BG, theme::GREEN);
    row->addWidget(_url);
    row->addStretch(1);
    g->addLayout(row, 0, 0);
    connect(_port, &QLineEdit::textChanged, this, [this] { _update_web_url(); });
    // The signal is connected after the initial text was set, so the link needs this first fill by
    // hand.
    _update_web_url();
}

std::int64_t WebSection::port_of(const QString& text) {
    return number_text::parse_whole(text.toStdString()).value_or(DEFAULT_PORT);
}

QString WebSection::url_of(const QString& port_text) {
    return q("http://localhost:") + QString::number(port_of(port_text));
}

void WebSection::_update_web_url() { _url->setText(url_of(_port->text())); }

// Builds the address from the field again instead of reading the label; without a callback a click
// does nothing.
void WebSection::_open_web_ui() {
    if (open_url_) open_url_(url_of(_port->text()));
}

void WebSection::restore(const Config& cfg) {
    _enabled->setChecked(cfg.web_enabled);
    // A changed text emits textChanged, which refreshes the link; an unchanged one emits nothing,
    // and the link already matches.
    _port->setText(QString::number(cfg.web_port));
}

bool WebSection::sync_to(Config& cfg, QString*) {
    cfg.web_enabled = _enabled->isChecked();
    cfg.web_port = port_of(_port->text());
    return true;
}

}  // namespace ritmora
