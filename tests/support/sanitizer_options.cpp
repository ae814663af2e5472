// Leak checking in the test binaries. alsa-lib unloads its PCM plugins (and the libraries they pull in:
// libjack, libpulse, ...) when a PCM closes; memory those libraries allocated at load time and
// still reference from their own globals then looks leaked. Keeping every library mapped makes
// the leak report show only real leaks. Sanitizer builds of the tests only.
#if defined(__SANITIZE_ADDRESS__)

extern "C" int dlclose(void*) { return 0; }

#endif
