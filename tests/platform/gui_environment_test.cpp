/*
 * Checks that prepare_gui_environment sets QT_XCB_NO_MITSHM to "1" when it is unset and keeps a
 * value that is already there, even "0". Each case runs under a SavedVariable, which puts the
 * process's own state back when the case ends.
 */
#include "platform/gui_environment.h"

#include <optional>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

namespace ritmora {
namespace {

// The variable as it was, given back after the case.
class SavedVariable {
public:
    SavedVariable() {
        // Unset and set to an empty text are different states, and the optional keeps them apart.
        if (qEnvironmentVariableIsSet(NAME)) was_ = qgetenv(NAME);
    }
    ~SavedVariable() {
        if (was_)
            qputenv(NAME, *was_);
        else
            qunsetenv(NAME);
    }
    static constexpr const char* NAME = "QT_XCB_NO_MITSHM";

private:
    std::optional<QByteArray> was_;
};

TEST(GuiEnvironment, TurnsSharedMemoryOffUnlessTheUserChose) {
    const struct {
        std::optional<QByteArray> before;
        QByteArray after;
    } cases[] = {{std::nullopt, "1"}, {QByteArray("0"), "0"}};
    for (const auto& c : cases) {
        SavedVariable saved;
        if (c.before)
            qputenv(SavedVariable::NAME, *c.before);
        else
            qunsetenv(SavedVariable::NAME);
        prepare_gui_environment();
        EXPECT_TRUE(qEnvironmentVariableIsSet(SavedVariable::NAME));
        EXPECT_EQ(qgetenv(SavedVariable::NAME), c.after) << (c.before ? c.before->constData() : "(unset)");
    }
}

}  // namespace
}  // namespace ritmora
