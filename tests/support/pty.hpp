// A pseudo-terminal whose slave path stands for a serial device: the code under test opens the
// slave by its path, the test holds the master side and plays the device.
#pragma once

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace kvat_test {

// Bound for every wait on the far end: long enough for a loaded sanitizer run, short enough that
// a hang fails the test instead of stalling the suite.
constexpr std::chrono::seconds k_pty_wait{10};

class Pty {
public:
    using Bytes = std::vector<uint8_t>;

    Pty() {
        int slave = -1;
        if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) {
            throw std::runtime_error("openpty failed");
        }
        path_ = ptsname(master_);
        ::close(slave);
    }
    ~Pty() { hang_up(); }
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    const std::string &path() const { return path_; }
    int master() const { return master_; }

    void send(const Bytes &bytes) {
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            ASSERT_GT(n, 0) << "write to the pty master failed";
            done += static_cast<size_t>(n);
        }
    }

    // What the kit wrote, up to count bytes or until nothing came for k_pty_wait.
    Bytes receive(size_t count) {
        Bytes got;
        uint8_t chunk[4096];
        while (got.size() < count) {
            pollfd fd{master_, POLLIN, 0};
            const int ready =
                ::poll(&fd, 1, static_cast<int>(std::chrono::milliseconds(k_pty_wait).count()));
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready <= 0) {
                break;
            }
            const ssize_t n = ::read(master_, chunk, std::min(sizeof chunk, count - got.size()));
            if (n <= 0) {
                break;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    // Everything the code under test wrote until quiet passes without a byte.
    Bytes received_until_quiet(std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
        Bytes got;
        uint8_t chunk[4096];
        for (;;) {
            pollfd fd{master_, POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(quiet.count())) <= 0) {
                return got;
            }
            const ssize_t n = ::read(master_, chunk, sizeof chunk);
            if (n <= 0) {
                return got;
            }
            got.insert(got.end(), chunk, chunk + n);
        }
    }

    // The far end goes away, as an unplugged adapter does.
    void hang_up() {
        if (master_ >= 0) {
            ::close(master_);
            master_ = -1;
        }
    }

private:
    int master_ = -1;
    std::string path_;
};

} // namespace kvat_test
