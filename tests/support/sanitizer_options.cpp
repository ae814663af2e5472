// Leak checking in the test binaries. alsa-lib unloads its PCM plugins (and the libraries they pull in:
// libjack, libpulse, ...) when a PCM closes; memory those libraries allocated at load time and
// still reference from their own globals then looks leaked. Keeping every library mapped makes
// the leak report show only real leaks. Sanitizer builds of the tests only.
#if defined(__SANITIZE_ADDRESS__)

extern "C" int dlclose(void*) { return 0; }

#endif

// Data races in the thread-sanitized test binaries. PulseAudio's client libraries (reached through
// ALSA's pulse plugin) are not instrumented: their own threads' locking is invisible, so their
// internal accesses look racy. Reports whose stacks pass through them are left out.
#if defined(__SANITIZE_THREAD__)
#define RITMORA_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RITMORA_TSAN 1
#endif
#endif

#ifdef RITMORA_TSAN
extern "C" const char* __tsan_default_suppressions() {
    return "race:libpulsecommon*.so\n"
           "race:libpulse.so\n"
           "race:libasound_module_pcm_pulse.so\n";
}
#endif
