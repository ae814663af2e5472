#pragma once
// The virtual sound card of scripts/audio-rig.sh for the audio tests, and a real-time player.
// Thread contract: test thread only.

#include <sys/types.h>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace ritmora::test {

// Uses the rig named by PULSE_SERVER when it is set; otherwise starts one under a temporary
// directory, exports its environment into this process and stops it again at destruction (the
// environment before it is then restored). A private rig is always started here, so a test may
// stop it under the program's feet (stop()).
class AudioRig {
public:
    enum class Kind { Shared, Private };
    explicit AudioRig(Kind kind = Kind::Shared);
    ~AudioRig();
    AudioRig(const AudioRig&) = delete;
    AudioRig& operator=(const AudioRig&) = delete;

    bool ready() const { return ready_; }
    const std::string& why_not() const { return why_not_; }  // when !ready()
    double startup_s() const { return startup_s_; }          // 0 when an outside rig is used
    bool started_here() const { return dir_ != nullptr; }

    // Stops the sound server of a rig started here; the environment still names it, so clients
    // find it gone.
    void kill_server();

private:
    void stop();

    std::unique_ptr<TempDir> dir_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    bool ready_ = false;
    std::string why_not_;
    double startup_s_ = 0.0;
};

// Plays a file into one of the rig's sinks in real time (paplay).
class Player {
public:
    explicit Player(const std::filesystem::path& file, const std::string& sink = "rig_in");
    ~Player();  // kills the player if it still runs
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool started() const { return pid_ > 0; }
    // Waits for the player to end; false when it did not end in time (it is then killed).
    bool wait(std::chrono::milliseconds timeout);
    int exit_status() const { return status_; }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// Runs a shell command with a time limit; returns its exit status and fills *output.
int run_command(const std::string& command, std::string* output);

// Writes `frames` frames from `first_frame` on of a clip to a 16-bit WAV file.
void write_excerpt(const AudioFile& clip, long first_frame, long frames, const std::filesystem::path& out);

bool have_program(const std::string& name);

}  // namespace ritmora::test
