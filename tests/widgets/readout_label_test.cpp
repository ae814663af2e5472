/*
 * Compares a label that keeps drawn texts with an ordinary QLabel, pixel by pixel. Both get the
 * same look and text, are painted through the event loop and then grabbed as images, and an empty
 * region of differences means they match. Further checks on kept() show that a repeated text is
 * reused and that the store stays within its limit.
 */
#include <gtest/gtest.h>

#include <QFont>
#include <QLabel>
#include <QPalette>

#include "widget_test_util.h"
#include "widgets/readout_label.h"

namespace ritmora {
namespace {

// A readout label and a plain label set up alike, side by side in tests.
struct Pair {
    QLabel plain;
    ReadoutLabel readout;
    Pair() {
        // The cast gives both list elements the type QLabel*, without which the loop could not
        // deduce one type for the list.
        for (QLabel* l : {&plain, static_cast<QLabel*>(&readout)}) {
            l->setTextFormat(Qt::PlainText);
            QPalette pal = l->palette();
            pal.setColor(QPalette::Window, QColor(0x16, 0x21, 0x3e));
            pal.setColor(QPalette::WindowText, QColor(0x88, 0x99, 0xaa));
            l->setPalette(pal);
            l->setAutoFillBackground(true);
            l->setFont(QFont(QStringLiteral("DejaVu Sans Mono"), 10));
            l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
            l->setFixedSize(64, 18);
            l->show();
        }
    }
    void set(const QString& t) {
        plain.setText(t);
        readout.setText(t);
        test::settle();
    }
    QRegion differences() { return test::differing_pixels(plain.grab().toImage(), readout.grab().toImage()); }
};

TEST(ReadoutLabel, LooksLikeAPlainLabelForEveryText) {
    Pair p;
    const char* texts[] = {"-\u221e  ", "-12.3 dB", "+0.0 dB", "-60.0 dB", "-12.3 dB", "-1.5 dB", "x"};
    for (const char* t : texts) {
        p.set(QString::fromUtf8(t));
        EXPECT_TRUE(p.differences().isEmpty()) << t;
    }
    // Seven texts are shown, but "-12.3 dB" comes twice, so six are kept.
    EXPECT_EQ(p.readout.kept(), 6) << "a text shown again is not drawn again";
}

TEST(ReadoutLabel, FollowsChangesOfLookAlignmentAndSize) {
    Pair p;
    p.set(QStringLiteral("-12.3 dB"));
    struct Step {
        const char* what;
        // The change goes through QLabel, whose setters used here are not virtual, so the readout
        // has to notice it without being called by its own type.
        void (*change)(QLabel&);
    };
    const Step steps[] = {
        {"font", [](QLabel& l) { l.setFont(QFont(QStringLiteral("DejaVu Sans"), 12, QFont::Bold)); }},
        {"colour",
         [](QLabel& l) {
             QPalette pal = l.palette();
             pal.setColor(QPalette::WindowText, QColor(0xff, 0x44, 0x44));
             l.setPalette(pal);
         }},
        {"alignment", [](QLabel& l) { l.setAlignment(Qt::AlignLeft | Qt::AlignTop); }},
        {"size", [](QLabel& l) { l.setFixedSize(90, 24); }},
        {"disabled", [](QLabel& l) { l.setEnabled(false); }},
        {"enabled again", [](QLabel& l) { l.setEnabled(true); }},
        {"rich text",
         [](QLabel& l) {
             l.setTextFormat(Qt::RichText);
             l.setText(QStringLiteral("<b>-12.3</b> dB"));
         }},
    };
    // The changes add up, and the text stays the same until the last step, so a picture kept from
    // an earlier look would show up as a difference.
    for (const Step& s : steps) {
        s.change(p.plain);
        s.change(p.readout);
        test::settle();
        EXPECT_TRUE(p.differences().isEmpty()) << s.what;
    }
}

TEST(ReadoutLabel, KeepsABoundedNumberOfTexts) {
    Pair p;
    p.set(QStringLiteral("0"));
    // This shows MAX_KEPT + 11 different texts, enough to pass the limit.
    for (int i = 0; i <= ReadoutLabel::MAX_KEPT + 10; ++i) {
        p.readout.setText(QString::number(i));
        // setText() only schedules a repaint; grab() draws at once, so each text really is
        // rendered before the next replaces it.
        p.readout.grab();
    }
    EXPECT_LE(p.readout.kept(), ReadoutLabel::MAX_KEPT);
    EXPECT_GT(p.readout.kept(), 0);
}

}  // namespace
}  // namespace ritmora
