/*
 * Names the calling thread through pthreads, cutting the name to 15 characters.
 */
#ifndef _WIN32

#include "platform/thread_name.h"

#include <cstring>

#include <pthread.h>

namespace ritmora {

void name_this_thread(const char* name) noexcept {
    char buf[16];
    std::strncpy(buf, name, sizeof(buf) - 1);
    // strncpy writes no terminator when the name fills all 15 bytes.
    buf[sizeof(buf) - 1] = '\0';
#ifdef __APPLE__
    pthread_setname_np(buf);
#else
    pthread_setname_np(pthread_self(), buf);
#endif
}

}  // namespace ritmora

#endif  // _WIN32
