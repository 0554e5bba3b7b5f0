/*
 * Runs the host end of a simulated line: it opens the pty slave raw, sends the engine's frames
 * through a static write callback and feeds what arrives back into the engine from a reader
 * thread. The callback finds its object through one process-wide pointer, which the constructor
 * sets before the simulator and engine start and the destructor clears last. Closing joins the
 * reader before the descriptor goes away; after that a test can open its own descriptor and
 * exchange raw bytes.
 */
#include "sim_link.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kvat_test {

namespace {
SimLink *current = nullptr;
}

Bytes u32le(uint32_t value) {
    Bytes b(4);
    at_put_u32(b.data(), value);
    return b;
}

Bytes request(uint32_t code, const Bytes &payload) {
    return sim::make_frame(code, payload);
}

at_writer_config engine_config(const sim::WriterConfig &config) {
    // The copy is right only while the encoded size equals the record's; after a mismatch the min
    // still keeps memcpy inside both.
    const Bytes wire = sim::encode(config);
    at_writer_config c{};
    EXPECT_EQ(wire.size(), sizeof c);
    std::memcpy(&c, wire.data(), std::min(wire.size(), sizeof c));
    return c;
}

int open_slave(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    EXPECT_GE(fd, 0) << path << ": " << std::strerror(errno);
    if (fd >= 0) {
        termios tio{};
        tcgetattr(fd, &tio);
        cfmakeraw(&tio);
        // cfmakeraw leaves stop bits and hardware flow control as they were, so both are cleared
        // here.
        tio.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | CRTSCTS);
        tio.c_cflag |= CLOCAL | CREAD;
        tcsetattr(fd, TCSANOW, &tio);
        set_speed(fd, B9600);
    }
    return fd;
}

void set_speed(int fd, speed_t speed) {
    termios tio{};
    EXPECT_EQ(tcgetattr(fd, &tio), 0);
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    EXPECT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
}

Bytes talk(int fd, const Bytes &bytes, std::chrono::milliseconds quiet,
           std::chrono::milliseconds limit) {
    // With no bytes to send, talk just listens.
    if (!bytes.empty()) {
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    Bytes got;
    auto end = std::chrono::steady_clock::now() + limit;
    for (auto now = std::chrono::steady_clock::now(); now < end;
         now = std::chrono::steady_clock::now()) {
        // The first byte may take the whole limit: on a loaded machine the writer's thread can
        // start answering later than the quiet time, which must not pass for silence.
        const auto wait = got.empty() ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                            end - now + std::chrono::milliseconds(1))
                                      : quiet;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(wait.count())) <= 0 || !(p.revents & POLLIN)) {
            break;
        }
        uint8_t buffer[4096];
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

SimLink::SimLink(sim::Options options) : sim_(std::move(options)) {
    // A throw here leaves the first link's pointer in place, since no destructor runs for an
    // object whose constructor threw.
    if (current != nullptr) {
        throw std::logic_error("one SimLink at a time");
    }
    current = this;
    sim_.start();
    EXPECT_TRUE(at_init(&ctx_, 0, &SimLink::write, nullptr));
    open();
}

SimLink::~SimLink() {
    close();
    sim_.stop();
    current = nullptr;
}

void SimLink::open() {
    fd_ = open_slave(sim_.slave_path());
    // Both flags are reset so that a link can be opened again after close or a hang-up; received_
    // keeps its earlier bytes.
    stop_ = false;
    hung_up_ = false;
    reader_ = std::thread([this] { read_loop(); });
}

void SimLink::close() {
    // Joined before the descriptor is closed, or the reader could poll a number already reused. A
    // reader that ended on a hang-up is still joinable.
    if (reader_.joinable()) {
        stop_ = true;
        reader_.join();
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Bytes SimLink::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool SimLink::write(const at_frame *frame, uint32_t) {
    SimLink *link = current;
    const auto *bytes = reinterpret_cast<const uint8_t *>(frame);
    size_t left = frame->length;
    while (left > 0) {
        ssize_t n = ::write(link->fd_, bytes, left);
        // The descriptor is non-blocking, so a full buffer gives EAGAIN and the rest is tried
        // again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

void SimLink::read_loop() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 10 ms timeout bounds how long close waits for the thread to see stop_.
        if (poll(&p, 1, 10) <= 0) {
            continue;
        }
        if (p.revents & POLLIN) {
            uint8_t buffer[4096];
            ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) {
                at_input(&ctx_, buffer, static_cast<uint32_t>(n));
                // After at_input, so that a test that has seen the bytes sees their effect too.
                std::lock_guard lock(mutex_);
                received_.insert(received_.end(), buffer, buffer + n);
                continue;
            }
        }
        // Reached only when no bytes were read, so data sent before a hang-up is delivered first.
        if (p.revents & (POLLHUP | POLLERR)) {
            hung_up_ = true;
            return;
        }
    }
}

} // namespace kvat_test
