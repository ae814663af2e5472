// The Link section: the beats per bar as typed, the flag, and the peer count.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>

#include "form_test_util.h"
#include "settings/link_section.h"
#include "settings/settings_style.h"

namespace ritmora {
namespace {

TEST(LinkSection, BeatsPerBarTexts) {
    struct Case {
        const char* text;
        std::optional<int> stored;  // nothing: refused, the configuration untouched
    };
    // An empty entry is accepted and means 4. Both ends of the range, 1 and 16, pass, and their
    // neighbours 0 and 17 are refused. Blanks around the number and a plus sign are allowed, a
    // fraction is not.
    const std::vector<Case> cases{{"4", 4},  {" 3 ", 3}, {"", 4},    {"1", 1},    {"16", 16},  {"+7", 7},
                                  {"0", {}}, {"17", {}}, {"-4", {}}, {"3.5", {}}, {"four", {}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        LinkSection s(nullptr, true);
        Config cfg;
        s.restore(cfg);
        test::type_into(s._quantum, QString::fromUtf8(c.text));
        // The flag starts off, so this click turns it on. That gives a refused save a second
        // change that must not reach the configuration.
        test::click(s._enabled);
        Config out = cfg;
        QString problem;
        const bool ok = s.sync_to(out, &problem);
        EXPECT_EQ(ok, c.stored.has_value());
        if (!c.stored) {
            EXPECT_EQ(problem, QString::fromUtf8(LinkSection::QUANTUM_PROBLEM));
            EXPECT_TRUE(settings_style::has_problem(s._quantum));
            // A bad beats entry refuses the whole section: the flag that was just switched on is
            // not stored either.
            EXPECT_EQ(out, cfg);
            continue;
        }
        EXPECT_TRUE(out.link_enabled);
        EXPECT_EQ(out.link_quantum, Number::of_int(*c.stored));
        EXPECT_EQ(out.to_json()["link_quantum"].dump(), std::to_string(*c.stored)) << "written as a whole number";
    }
}

TEST(LinkSection, RestoreShowsTheConfigurationAndThePeersWhileListening) {
    std::optional<std::size_t> peers;
    // The section asks this function for the count, so changing peers and calling _update_peers
    // shows the new count without waiting. No value gives an empty label.
    LinkSection s([&] { return peers; }, true);
    Config cfg;
    cfg.link_enabled = true;
    cfg.link_quantum = Number::of_int(3);
    s.restore(cfg);
    EXPECT_TRUE(s._enabled->isChecked());
    EXPECT_EQ(s._quantum->text(), QStringLiteral("3"));
    EXPECT_EQ(s._peers->text(), QString());
    peers = 2;
    s._update_peers();
    EXPECT_EQ(s._peers->text(), QString::fromUtf8("Link · 2 peers"));
    peers = 1;
    s._update_peers();
    EXPECT_EQ(s._peers->text(), QString::fromUtf8("Link · 1 peer"));
}

TEST(LinkSection, ABuildWithoutLinkOffersNothingToSwitchOn) {
    // The second argument tells the section whether Link is available; with false both controls
    // are disabled.
    LinkSection s(nullptr, false);
    EXPECT_FALSE(s._enabled->isEnabled());
    EXPECT_FALSE(s._quantum->isEnabled());
}

}  // namespace
}  // namespace ritmora
