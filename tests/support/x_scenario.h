#pragma once
// Tests that run one scenario in a child process of the test binary, on an X server of its own,
// with or without a tray host (trayer).

#include <string>

namespace ritmora::test {

// True in the child started for `scenario`: the environment variable `env_name` names it.
bool child_scenario_is(const char* env_name, const char* scenario);

// Runs the test `suite`.`scenario` of this binary in a child on `display`, with `env_name` set
// to the scenario; fails the calling test unless the child ran it and passed. Returns its output.
std::string run_child_scenario(const std::string& display, const char* env_name, const char* suite,
                               const char* scenario);

// The same on a fresh Xvfb, with a tray host running there when `with_tray_host`; skips the
// calling test when Xvfb or trayer is missing.
void run_x_scenario(const char* env_name, const char* suite, const char* scenario, bool with_tray_host);

}  // namespace ritmora::test
