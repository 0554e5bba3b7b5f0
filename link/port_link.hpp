// The link to one writer: a serial port and the engine context that talks over it. Several links
// may be open at once, each driven by a thread of its own; the engine's plain write callback
// finds its link through the request frame it is handed.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "at_protocol.h"
#include "serial_port.hpp"

namespace kvat {

// One serial port with its engine context. Not copyable or movable (the engine's context must
// stay put). Every call but the observers' comes from the one thread that drives the link; the
// port's monitor thread feeds the engine.
class PortLink : public sigslot::has_slots<> {
public:
    using BytesObserver = std::function<void(bool outgoing, const uint8_t *bytes, size_t count)>;
    using EventObserver = std::function<void(at_context *ctx, int32_t event)>;

    PortLink();
    ~PortLink() override; // closes
    PortLink(const PortLink &) = delete;
    PortLink &operator=(const PortLink &) = delete;

    // Closes whatever is open, then opens port_name at baud_rate 8N1 without flow control;
    // throws serial::PortError, or std::invalid_argument for a rate no port takes.
    void open(const std::string &port_name, int32_t baud_rate);
    // The same with every setting given; the flow control and read-buffer size are used as they
    // are.
    void open(const serial::PortSettings &settings);
    void close();
    bool is_open() const;
    // The port of the latest open, also when it failed.
    const std::string &port_name() const;
    // Changes the host side's rate of the open port in place; throws as open does.
    void set_baud_rate(int32_t baud_rate);
    // at_init()s the context with this link's transport, whose write is bounded by the engine's
    // time-out, then sets the fast wait (woken by each received frame, no polling) unless
    // fast_wait is false, and the given AT_OPT_ options. The fast wait ends as soon as the port
    // fails, the transaction with AT_ERR_LINK_LOST. Discards the bytes that arrived since
    // the open (a device's chatter at open is no reply), as the demo's host does before its
    // first request. Until it is called, received bytes are dropped.
    void start_engine(bool fast_wait, uint32_t options);
    // For a caller that initialises the context itself, with a write callback of its own that
    // calls write() below (the demo's host): discards the bytes since the open and lets the
    // engine take received bytes from now on, without touching the context. start_engine does
    // this too; a second call does nothing until the next open.
    void start_receiving();
    // Writes count bytes, true when all went out within timeout_ms (or, without one, within the
    // bytes' time on the wire plus a margin). on_bytes sees what was written.
    bool write(const uint8_t *bytes, int32_t count, uint32_t timeout_ms);
    bool write(const uint8_t *bytes, int32_t count);
    at_context *context();
    // on_bytes sees every batch handed to the engine (outgoing=false, on the monitor thread)
    // and every frame written (outgoing=true, on the driving thread); on_event runs on the
    // monitor thread after every engine event. Set before start_engine; empty for none.
    void set_observer(BytesObserver on_bytes, EventObserver on_event);
    // Drops the bytes that arrived but were not handed to the engine yet.
    void discard_waiting();
    // Returns once no byte has arrived for quiet (true), or after limit, or when the port failed
    // (false). The bytes that arrive meanwhile go to the engine as usual.
    bool wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit);
    // True once the port failed (went away) since the open; the port is closed then.
    bool failed() const;
    // Why: Unplugged when the device went away, Other otherwise or when it has not failed.
    serial::ErrorKind failure() const;
    // What the UART reported about the bytes it received since the open.
    serial::LineErrors line_errors() const;

private:
    static PortLink &owner(at_context *ctx);
    static bool write_frame(const at_frame *frame, uint32_t timeout_ms);
    static void on_engine_event(at_context *ctx, int32_t event);
    static bool wait_for_event(at_context *ctx, int32_t event, uint32_t max_ms);
    void wake_waiter();
    void on_read_ready();
    void on_port_error();
    bool written(const uint8_t *bytes, int32_t count, int32_t result);
    void discard_and_receive(); // under rx_gate_

    // The engine's callbacks find the link from the context by its place in Engine, not by the
    // context's user field: at_init clears that, and callers (the demo among them) may at_init
    // the context again with the link's own callbacks.
    struct Engine {
        at_context ctx{};
        PortLink *link = nullptr;
    } engine_;
    serial::CSerialPort port_;
    std::string port_name_;
    std::chrono::steady_clock::time_point opened_at_{};
    std::atomic<bool> failed_{false};
    // When the latest bytes arrived, as steady_clock ticks; 0 before any.
    std::atomic<std::chrono::steady_clock::rep> last_rx_{0};

    // Held by the monitor while it hands a batch to the engine and by start_engine while it
    // resets the context, so at_init never races at_input.
    std::mutex rx_gate_;
    bool engine_ready_ = false;  // under rx_gate_
    std::vector<uint8_t> batch_; // under rx_gate_; kept to spare an allocation per batch
    BytesObserver on_bytes_;
    EventObserver on_event_;

    // The fast wait sleeps on this; the event callback and the port's failure notify under the
    // mutex, so the wake-up cannot fall between the waiter's check and its sleep.
    std::mutex event_mutex_;
    std::condition_variable event_changed_;
};

} // namespace kvat
