#include "standard_streams.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace serial {

bool reserve_standard_streams() {
#ifndef _WIN32
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number is fd itself, as every lower one is open by now.
        const int reserved = open("/dev/null", O_RDONLY);
        if (reserved != fd) {
            if (reserved >= 0) {
                close(reserved);
            }
            return false;
        }
    }
#endif
    return true;
}

} // namespace serial
