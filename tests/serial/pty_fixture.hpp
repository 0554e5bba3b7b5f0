// Pseudo-terminal far ends and a recording listener for the port tests. The kit opens the slave
// side by its path; the test holds the master side and plays the device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pty.hpp"
#include "serial_port.hpp"

namespace serial_test {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

constexpr auto k_wait = kvat_test::k_pty_wait;

inline Bytes pattern(size_t size, uint8_t seed = 0) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    }
    return bytes;
}

using kvat_test::Pty;

inline void open_at_9600(serial::CSerialPort &port, const std::string &path) {
    port.configure(path, 9600, serial::ParityNone, 8, serial::StopOne, serial::FlowNone, 512);
    ASSERT_TRUE(port.open());
    ASSERT_TRUE(port.is_open());
}

// Collects what the port's notifications deliver, as the host's handlers would.
class Listener : public sigslot::has_slots<> {
public:
    explicit Listener(serial::CSerialPort &port) : port_(port) {
        port.read_ready.connect(this, &Listener::on_read_ready);
        port.error.connect(this, &Listener::on_error);
    }
    // Disconnect before the members go: a handler may still be running on the monitor thread.
    ~Listener() override { disconnect_all(); }

    bool close_on_error = false;
    std::function<void()> on_error_hook; // runs inside the error handler

    bool wait_for_bytes(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, k_wait, [&] { return data_.size() >= count; });
    }
    bool wait_for_errors(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, k_wait, [&] { return errors_ >= count; });
    }
    Bytes data() {
        std::lock_guard guard(mutex_);
        return data_;
    }
    int errors() {
        std::lock_guard guard(mutex_);
        return errors_;
    }
    int failed_reads() {
        std::lock_guard guard(mutex_);
        return failed_reads_;
    }
    bool buffers_sized_to_result() {
        std::lock_guard guard(mutex_);
        return buffers_sized_;
    }
    // Threads the notifications ran on.
    std::set<std::thread::id> threads() {
        std::lock_guard guard(mutex_);
        return threads_;
    }

private:
    void on_read_ready() {
        Bytes buffer;
        const int32_t n = port_.read_all(buffer);
        std::lock_guard guard(mutex_);
        threads_.insert(std::this_thread::get_id());
        if (n > 0) {
            data_.insert(data_.end(), buffer.begin(), buffer.begin() + n);
        }
        if (n < 0) {
            ++failed_reads_;
        }
        buffers_sized_ = buffers_sized_ && buffer.size() == static_cast<size_t>(n < 0 ? 0 : n);
        changed_.notify_all();
    }
    void on_error() {
        if (on_error_hook) {
            on_error_hook();
        }
        if (close_on_error) {
            port_.close();
        }
        std::lock_guard guard(mutex_);
        threads_.insert(std::this_thread::get_id());
        ++errors_;
        changed_.notify_all();
    }

    serial::CSerialPort &port_;
    std::mutex mutex_;
    std::condition_variable changed_;
    Bytes data_;
    int errors_ = 0;
    int failed_reads_ = 0;
    bool buffers_sized_ = true;
    std::set<std::thread::id> threads_;
};

} // namespace serial_test
