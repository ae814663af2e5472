/*
 * Gives tests a private sound server, a player process and short WAV excerpts. The rig constructor
 * checks for the needed programs, starts the server through a shell script in a temporary
 * directory and puts the script's exported variables into this process's environment. Child
 * processes started later inherit them, which is how the player reaches that server. The directory
 * handle doubles as the sign that there is a server to stop, and stopping restores the saved
 * variables. Shell work goes through one helper with a time limit.
 */
#include "audio_rig.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ritmora::test {

namespace fs = std::filesystem;

namespace {

// Applies to each command that run_command runs, not only to starting the rig.
constexpr int RIG_START_LIMIT_S = 30;  // the script bounds itself well below this
constexpr auto PLAYER_KILL_WAIT = std::chrono::milliseconds(2000);

fs::path rig_script() { return fs::path(RITMORA_SOURCE_DIR) / "scripts" / "audio-rig.sh"; }

// Wraps text as one shell word. A quote inside closes the string, adds an escaped quote and opens
// it again, so it's becomes 'it'\''s'.
std::string quoted(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Applies the `export NAME='value'` lines that `audio-rig.sh env` prints.
bool apply_exports(const std::string& text, std::string* names) {
    size_t pos = 0;
    int n = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? text.size() : end + 1;
        const std::string prefix = "export ";
        size_t eq = line.find('=');
        // Lines without the prefix or an equals sign are skipped, so other output from the script
        // does no harm.
        if (line.rfind(prefix, 0) != 0 || eq == std::string::npos) continue;
        std::string name = line.substr(prefix.size(), eq - prefix.size());
        std::string value = line.substr(eq + 1);
        // Takes off one outer pair of quotes; the text between them is used as it stands.
        if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
            value = value.substr(1, value.size() - 2);
        setenv(name.c_str(), value.c_str(), 1);
        *names += name + " ";
        ++n;
    }
    // Output without a single export counts as failure, and the constructor then stops the rig.
    return n > 0;
}

}  // namespace

bool have_program(const std::string& name) {
    std::string out;
    return run_command("command -v " + quoted(name), &out) == 0;
}

// The command is quoted as a whole, so it passes through popen's shell unchanged and bash
// interprets it. Error output is merged into the result. The return value is the exit status,
// which is 124 when timeout ends the command, or -1 if the pipe could not be opened or the shell
// did not exit normally.
int run_command(const std::string& command, std::string* output) {
    std::string cmd = "timeout " + std::to_string(RIG_START_LIMIT_S) + " bash -c " + quoted(command) + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::array<char, 512> buf{};
    output->clear();
    while (size_t n = fread(buf.data(), 1, buf.size(), p)) output->append(buf.data(), n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

AudioRig::AudioRig(Kind kind) {
    // With a server taken over from the caller, dir_ stays empty, so neither stop nor kill_server
    // will touch it.
    if (const char* server = std::getenv("PULSE_SERVER"); kind == Kind::Shared && server && *server) {
        ready_ = true;  // a rig (or a real server) the caller set up
        return;
    }
    for (const char* p : {"pulseaudio", "pactl", "pacat", "parec", "paplay"}) {
        if (!have_program(p)) {
            why_not_ = std::string(p) +
                       " is not installed (apt-get install pulseaudio pulseaudio-utils "
                       "libasound2-plugins); the audio rig cannot run";
            return;
        }
    }
    dir_ = std::make_unique<TempDir>();
    std::string out;
    auto t0 = std::chrono::steady_clock::now();
    std::string env = "RIG_DIR=" + quoted(dir_->path().string()) + " " + quoted(rig_script().string());
    if (run_command(env + " start", &out) != 0) {
        why_not_ = "audio-rig.sh start failed: " + out;
        // No variables are saved yet at this point, so this only runs the script's stop and
        // removes the directory.
        stop();
        return;
    }
    startup_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::string exports, names;
    // Saved before apply_exports overwrites them. A variable that was unset is kept as nullopt, so
    // it can be unset again instead of becoming empty. A new export in the script needs its name
    // here, or it outlives the rig.
    for (const char* name : {"PULSE_SERVER", "XDG_CONFIG_HOME", "JACK_NO_START_SERVER"}) {
        const char* v = std::getenv(name);
        saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    if (run_command(env + " env", &exports) != 0 || !apply_exports(exports, &names)) {
        why_not_ = "audio-rig.sh env failed: " + exports;
        stop();
        return;
    }
    ready_ = true;
}

AudioRig::~AudioRig() { stop(); }

// Ends the server but keeps the directory, the environment and ready_, so a test can see the
// server vanish under a running client. The later stop still does the full clean-up.
void AudioRig::kill_server() {
    if (!dir_) return;
    std::string out;
    run_command("RIG_DIR=" + quoted(dir_->path().string()) + " " + quoted(rig_script().string()) + " stop", &out);
}

// Can be called repeatedly, since a reset dir_ makes the next call return at once. The script runs
// before the reset because it needs the directory.
void AudioRig::stop() {
    if (!dir_) return;
    std::string out;
    run_command("RIG_DIR=" + quoted(dir_->path().string()) + " " + quoted(rig_script().string()) + " stop", &out);
    for (const auto& [name, value] : saved_env_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    saved_env_.clear();
    dir_.reset();
}

Player::Player(const fs::path& file, const std::string& sink) {
    std::string path = file.string();
    std::string device = sink;
    // The pointers refer to the local strings above, which live until the spawn returns; the child
    // has its own copy by then.
    std::vector<char*> argv = {const_cast<char*>("paplay"), const_cast<char*>("-d"), device.data(), path.data(),
                               nullptr};
    pid_t pid = -1;
    // The child gets the current environment, including the server address the rig has set. If the
    // spawn fails, pid_ is not set here.
    if (posix_spawnp(&pid, "paplay", nullptr, nullptr, argv.data(), environ) == 0) pid_ = pid;
}

// Asks the player to end and gives it two seconds; after that, wait kills it.
Player::~Player() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait(PLAYER_KILL_WAIT);
    }
}

// True means there is no process left to wait for, false that it outlived the timeout and was
// killed. The child is checked once even with a zero timeout. status_ changes only when the exit
// was collected here in time.
bool Player::wait(std::chrono::milliseconds timeout) {
    if (pid_ <= 0) return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            pid_ = -1;
            return true;
        }
        // An error from waitpid means there is no child left to collect, so it counts as finished.
        if (r < 0) {
            pid_ = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    int st = 0;
    // Blocks until the killed child is collected, so no zombie process stays behind.
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return false;
}

void write_excerpt(const AudioFile& clip, long first_frame, long frames, const fs::path& out) {
    SF_INFO info{};
    info.samplerate = clip.rate;
    info.channels = clip.channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(out.c_str(), SFM_WRITE, &info);
    if (!f) throw std::runtime_error("cannot write " + out.string() + ": " + sf_strerror(nullptr));
    // Samples are interleaved, so a frame offset is multiplied by the channel count: frame 100 of
    // a stereo clip begins at sample 200. The caller must keep the requested range inside the
    // clip.
    const float* start = clip.samples.data() + static_cast<size_t>(first_frame) * static_cast<size_t>(clip.channels);
    sf_count_t wrote = sf_writef_float(f, start, frames);
    // Closed before the check, so the handle is released even when the short write throws. Both
    // counts are in frames, not samples.
    sf_close(f);
    if (wrote != frames) throw std::runtime_error("short write to " + out.string());
}

}  // namespace ritmora::test
