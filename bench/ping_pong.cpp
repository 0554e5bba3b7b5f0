/*
 * Measures what a request and its reply cost with nothing but blocking calls in between, and
 * supplies the clocks, statistics, table printing and scratch folder used around such
 * measurements. A replay starts a simulator, opens its pseudo-terminal, and for each exchange
 * writes the request, reads one reply and records wall time and CPU time. Exchanges run strictly
 * one after another, so a reply is read before the next request goes out. The resulting sample
 * vectors suit the summary function, which takes plain doubles.
 */
#include "ping_pong.hpp"

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "at_protocol.h"
#include "writer_sim.hpp"

namespace bench {

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Counts only the calling thread's CPU time, so time spent blocked in a read hardly shows; both
// readings of a difference must come from the same thread.
int64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Takes its own copy, since it sorts; an empty input gives all zeros and avoids dividing by zero.
Stats stats(std::vector<double> v) {
    Stats s;
    if (v.empty()) {
        return s;
    }
    std::sort(v.begin(), v.end());
    for (double x : v) {
        s.sum += x;
    }
    s.mean = s.sum / static_cast<double>(v.size());
    // Ranks count from 1: 50 values give ceil(49.5) = 50, so index 49, the largest.
    const auto rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(v.size())));
    s.p99 = v[std::max<size_t>(rank, 1) - 1];
    return s;
}

void print_table(const std::vector<Row> &rows, bool header) {
    if (header) {
        std::printf("| Measurement | Result | Target |\n|---|---|---|\n");
    }
    for (const Row &row : rows) {
        std::printf("| %s | %s | %s |\n", row.what.c_str(), row.result.c_str(), row.target.c_str());
    }
}

ScratchFolder::ScratchFolder(const std::string &prefix) {
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a scratch folder");
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

namespace {

bool write_all(int fd, const uint8_t *data, size_t count) {
    while (count > 0) {
        const ssize_t n = write(fd, data, count);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        // A write may take only part of the data; the next pass goes on from there.
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Reads one reply frame, as far as its length field says; its length, 0 on failure.
uint32_t read_frame(int fd) {
    uint8_t buffer[AT_FRAME_MAX];
    uint32_t got = 0;
    // Eight bytes reach the end of the length field at offset 4; after that the field sets the
    // goal. A 20-byte frame arriving as 5 and 15 bytes keeps 8 after the first read, then ends at
    // 20.
    uint32_t need = 8;
    while (got < need) {
        const ssize_t n = read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return 0;
        }
        got += static_cast<uint32_t>(n);
        if (got >= 8) {
            std::memcpy(&need, buffer + 4, 4);
            // The upper bound keeps the goal within the buffer, so read is never asked for zero
            // bytes.
            if (need < 8 || need > AT_FRAME_MAX) {
                return 0;
            }
        }
    }
    return need;
}

} // namespace

Bare bare_ping_pong(const std::vector<Exchange> &exchanges, uint32_t baud, bool exact) {
    Bare b;
    sim::Options options;
    options.exact_pacing = exact;
    if (baud != 0) {
        options.add_fault("pace=" + std::to_string(baud));
    }
    sim::WriterSim writer(options);
    writer.start();
    // Raw as the serial kit makes it; a blocking read returns what is there.
    const int fd = open(writer.slave_path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open the simulator's pseudo-terminal");
    }
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetspeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    for (const Exchange &e : exchanges) {
        const int64_t start_cpu = thread_cpu_ns();
        const int64_t start = now_ns();
        const bool sent = write_all(fd, e.request.data(), e.request.size());
        // Splits the CPU time, so that reading can be reported with and without the write.
        const int64_t sent_cpu = thread_cpu_ns();
        const uint32_t length = sent ? read_frame(fd) : 0;
        const int64_t end_cpu = thread_cpu_ns();
        b.cpu_ns.push_back(static_cast<double>(end_cpu - sent_cpu));
        b.cpu_with_write_ns.push_back(static_cast<double>(end_cpu - start_cpu));
        b.round_trip_ns.push_back(static_cast<double>(now_ns() - start));
        // Compares lengths only; a failed write or read counts as 0, and the replay still
        // continues.
        if (length != e.reply_length) {
            b.same_bytes = false;
        }
    }
    close(fd);
    writer.stop();
    return b;
}

} // namespace bench
