// The program's side of a simulated line for tests: the real engine on an at_context, the sim's
// pty slave opened raw, and a reader thread that hands every received batch to at_input as a
// serial monitor thread would.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <termios.h>

#include "at_protocol.h"
#include "writer_sim.hpp"

namespace kvat_test {

using sim::Bytes;

// A request frame as the engine would build it, for tests that write raw bytes.
Bytes request(uint32_t code, const Bytes &payload);
Bytes u32le(uint32_t value);

// An engine record as the bytes it carries on the wire, to hold against the writer's own.
template <typename Record> Bytes bytes_of(const Record &record) {
    const auto *p = reinterpret_cast<const uint8_t *>(&record);
    return Bytes(p, p + sizeof record);
}

// The writer's configuration as the engine's record, through the wire layout.
at_writer_config engine_config(const sim::WriterConfig &config);

// Writes bytes to fd and collects what comes back: waits up to `limit` for the first byte, then
// until `quiet` passes with nothing new, or `limit` in all. A caller that expects silence gives a
// short limit.
Bytes talk(int fd, const Bytes &bytes,
           std::chrono::milliseconds quiet = std::chrono::milliseconds(100),
           std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

// Opens a pty slave raw 8N1 at 9600 baud and non-blocking; fails the test on error.
int open_slave(const std::string &path);
// Sets both directions of a terminal to speed (a termios B constant).
void set_speed(int fd, speed_t speed);

// One line at a time: the engine's write callback is a plain function pointer.
class SimLink {
public:
    explicit SimLink(sim::Options options = sim::Options());
    ~SimLink();
    SimLink(const SimLink &) = delete;
    SimLink &operator=(const SimLink &) = delete;

    sim::WriterSim &sim() { return sim_; }
    // The engine's write callback for this line.
    static at_write_fn write_fn() { return &SimLink::write; }
    at_context *ctx() { return &ctx_; }
    int fd() const { return fd_; }

    // Opens the slave and starts the reader; the constructor does this already.
    void open();
    void close();
    // The reader saw the far end hang up.
    bool hung_up() const { return hung_up_.load(); }
    // Every byte the reader took, in order; each batch appears once at_input has parsed it.
    Bytes received() const;
    // Polls until pred holds or limit passes; returns pred().
    template <typename Pred>
    static bool eventually(Pred pred,
                           std::chrono::milliseconds limit = std::chrono::milliseconds(2000)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) {
                return pred();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

private:
    static bool write(const at_frame *frame, uint32_t timeout);
    void read_loop();

    sim::WriterSim sim_;
    at_context ctx_{};
    int fd_ = -1;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hung_up_{false};
    mutable std::mutex mutex_;
    Bytes received_;
};

} // namespace kvat_test
