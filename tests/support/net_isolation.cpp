/*
 * Puts the calling thread into an empty network namespace, then changes the loopback's flags
 * through a short-lived socket, which must be opened after the move to belong to the new
 * namespace.
 */
#include "net_isolation.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ritmora::test {

bool isolate_network(std::string* why) {
    if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a private network namespace: ") + std::strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        // SIOCSIFFLAGS replaces the whole set, so the new bits are added to the flags just read.
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP | IFF_MULTICAST);
        ok = ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    // errno is read before close(), which may overwrite it.
    if (!ok) *why = std::string("cannot bring up the loopback: ") + std::strerror(errno);
    close(fd);
    return ok;
}

}  // namespace ritmora::test
