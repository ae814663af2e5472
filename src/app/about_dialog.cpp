/*
 * Builds a small modal window as one column of centred texts, links and thin dividing lines,
 * closed by an OK button. The constructor adds the rows from top to bottom, so the order of its
 * statements is the order on screen. Clicks on links go to the function supplied by the caller.
 * The static `open` creates the dialog, fixes its size, centres it and returns at once. The dialog
 * deletes itself on closing, so the returned pointer is valid only until then.
 */
#include "app/about_dialog.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/links.h"
#include "theme/theme.h"
#include "version.h"
#include "widgets/link_label.h"

namespace ritmora {

namespace {

// The literals are UTF-8, which matters for the heart in the credit line.
QString q(const char* s) { return QString::fromUtf8(s); }

// Returns the label it was given, so that creating, styling and placing fit in one expression.
// Plain text keeps Qt from reading markup into the content.
QLabel* styled(QLabel* l, const char* fg, const QFont& font) {
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    theme::set_colors(l, theme::PANEL_BG, fg);
    return l;
}

QFrame* separator(QWidget* parent) {
    auto* f = new QFrame(parent);
    f->setFixedHeight(1);
    theme::set_colors(f, theme::ACCENT2);
    return f;
}

constexpr const char* THANKS[] = {
    "PortAudio: audio input and output",
    "FFTW: the fast Fourier transforms",
    "liblo: Open Sound Control",
    "Qt: the windows",
    "cpp-httplib and nlohmann/json: the web remote",
};

constexpr const char* DISCLAIMER[] = {
    "This software is provided free of charge and made available to everyone.",
    "The author assumes no responsibility for improper use or any damage",
    "arising from the use of this software. Use it at your own risk.",
};

}  // namespace

AboutDialog::AboutDialog(QWidget* main_window, OpenUrl open_url) : QDialog(main_window) {
    setWindowTitle(q("About Ritmora"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::ApplicationModal);
    theme::set_colors(this, theme::PANEL_BG);
    const theme::Fonts& F = theme::fonts();
    // Makes a click handler for one address. It holds its own copy of `open_url` because the
    // labels outlive the constructor, but only the pointer to the address, which must therefore
    // stay valid as long as the dialog. An empty `open_url` makes clicks do nothing.
    auto open = [open_url](const char* url) {
        return [open_url, url] {
            if (open_url) open_url(q(url));
        };
    };

    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto centred = [&](QWidget* w, int top = 0, int bottom = 0) {
        col->addSpacing(top);
        col->addWidget(w, 0, Qt::AlignHCenter);
        col->addSpacing(bottom);
    };
    auto sep = [&] {
        auto* row = new QHBoxLayout;
        row->setContentsMargins(28, 14, 28, 14);
        row->addWidget(separator(this));
        col->addLayout(row);
    };

    centred(styled(new QLabel(q("Ritmora"), this), theme::FG, theme::make_font("Segoe UI", 22, true, false)), 24);
    centred(styled(new QLabel(q("versione ") + q(VERSION), this), theme::FG_DIM, F.FONT_LABEL));
    centred(styled(new LinkLabel(q(links::WEBSITE_URL), this, open(links::WEBSITE_URL)), theme::GREEN, F.FONT_LABEL),
            4);
    sep();

    auto* credit = new QHBoxLayout;
    credit->setContentsMargins(28, 6, 28, 6);
    credit->setSpacing(4);
    credit->addStretch(1);
    // Four labels, as each part has its own colour; all open the same address, so the whole line
    // acts as one link. The stretches on either side centre it.
    const std::pair<const char*, const char*> parts[] = {{"Made with", theme::FG_DIM},
                                                         {"♥", theme::ACCENT},
                                                         {"for live shows.", theme::FG_DIM},
                                                         {"Support the project", theme::GREEN}};
    for (const auto& [text, colour] : parts)
        credit->addWidget(styled(new LinkLabel(q(text), this, open(links::DONATE_URL)), colour, F.FONT_LABEL));
    credit->addStretch(1);
    col->addLayout(credit);
    sep();

    centred(styled(new QLabel(q("Special thanks to:"), this), theme::FG_DIM, F.FONT_LABEL));
    bool first = true;
    for (const char* line : THANKS) {
        centred(styled(new QLabel(q(line), this), theme::FG, F.FONT_LABEL), first ? 4 : 2);
        first = false;
    }
    sep();

    const QFont small = theme::make_font("Segoe UI", 8, false, false);
    for (const char* line : DISCLAIMER) {
        auto* l = styled(new QLabel(q(line), this), theme::FG_DIM, small);
        l->setAlignment(Qt::AlignHCenter);
        // Unlike the centred rows, these labels fill the width between the margins, hence the
        // alignment set on the text itself.
        auto* row = new QHBoxLayout;
        row->setContentsMargins(28, 0, 28, 0);
        row->addWidget(l);
        col->addLayout(row);
    }

    auto* ok = new QPushButton(q("OK"), this);
    ok->setFlat(true);
    ok->setObjectName(QStringLiteral("about_ok"));
    theme::style_flat_button(ok, q(theme::ACCENT), q(theme::DARK_BG), F.FONT_HEAD, 24, 4);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    centred(ok, 20, 24);
}

AboutDialog* AboutDialog::open(QWidget* main_window, OpenUrl open_url) {
    auto* dlg = new AboutDialog(main_window, std::move(open_url));
    dlg->adjustSize();
    // The size must be final before the centring below, which uses it. With the main window at x =
    // 100 and 800 wide, a 400 wide dialog goes to 100 + 400 / 2 = 300. `main_window` must not be
    // null here.
    dlg->setFixedSize(dlg->sizeHint());
    const QRect m = main_window->geometry();
    dlg->move(m.x() + (m.width() - dlg->width()) / 2, m.y() + (m.height() - dlg->height()) / 2);
    dlg->show();
    return dlg;
}

}  // namespace ritmora
