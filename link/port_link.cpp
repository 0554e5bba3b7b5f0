/*
 * Joins a serial port to an engine context across two threads. The driving thread opens the port,
 * starts reception and writes frames, while the port's signals bring received bytes through
 * on_read_ready into at_input. Engine events return through on_engine_event, which wakes a driving
 * thread asleep in wait_for_event. rx_gate_ guards the context's reset, the batch and the
 * readiness flag; failed_ and last_rx_ are atomics read without it. Each open clears readiness, so
 * start_engine or start_receiving has to follow before any byte reaches the engine.
 */
#include "port_link.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <type_traits>
#include <utility>

#include "at_engine.h"

namespace kvat {
namespace {

constexpr int64_t k_read_buffer_size = 512;
// A device that talks at open does so within moments; what it said is no reply.
constexpr std::chrono::milliseconds k_open_settle{50};

} // namespace

// The back pointer is set before anything can call owner(), and the slots are connected before any
// open, so no early byte or error goes unnoticed.
PortLink::PortLink() {
    engine_.link = this;
    port_.read_ready.connect(this, &PortLink::on_read_ready);
    port_.error.connect(this, &PortLink::on_port_error);
}

// Members are destroyed in reverse order, so the mutexes, batch and observers go before port_.
// Closing here shuts the port while the slots' data still exists.
PortLink::~PortLink() {
    close();
}

void PortLink::open(const std::string &port_name, int32_t baud_rate) {
    serial::PortSettings settings;
    settings.port_name = port_name;
    settings.baud_rate = baud_rate;
    settings.read_buffer_size = k_read_buffer_size;
    open(settings);
}

// The resets sit between close and open on purpose. Clearing failed_ after the open could erase an
// error that came right away, and a readiness flag left from the last port would feed the new
// device's chatter to the engine.
void PortLink::open(const serial::PortSettings &settings) {
    close();
    port_name_ = settings.port_name;
    failed_.store(false);
    {
        const std::lock_guard gate(rx_gate_);
        engine_ready_ = false;
    }
    port_.configure(settings.port_name, settings.baud_rate, settings.parity, settings.data_bits,
                    settings.stop_bits, settings.flow_control, settings.read_buffer_size);
    (void)port_.open();
    opened_at_ = std::chrono::steady_clock::now();
}

void PortLink::close() {
    port_.close();
}

bool PortLink::is_open() const {
    return port_.is_open();
}

const std::string &PortLink::port_name() const {
    return port_name_;
}

void PortLink::set_baud_rate(int32_t baud_rate) {
    port_.set_baud_rate(baud_rate);
}

void PortLink::start_engine(bool fast_wait, uint32_t options) {
    // Sleeps only for what is left of the settling time: 20 ms after the open it waits another 30
    // ms, after 50 ms not at all. The gate is not held meanwhile, so the monitor can go on
    // draining chatter.
    std::this_thread::sleep_until(opened_at_ + k_open_settle);
    const std::lock_guard gate(rx_gate_);
    (void)at_init(&engine_.ctx, 0, &PortLink::write_frame, &PortLink::on_engine_event);
    // Set after at_init, which resets the context and would undo them.
    engine_.ctx.wait_fn = fast_wait ? &PortLink::wait_for_event : nullptr;
    engine_.ctx.options = options;
    discard_and_receive();
}

void PortLink::start_receiving() {
    std::this_thread::sleep_until(opened_at_ + k_open_settle);
    const std::lock_guard gate(rx_gate_);
    // Called before each write of the demo's host, so only the first call after an open may
    // discard; a later one would throw away replies.
    if (!engine_ready_) {
        discard_and_receive();
    }
}

void PortLink::discard_and_receive() {
    // The engine drops a whole batch that does not start with the magic, so chatter read
    // together with the first reply would lose the reply.
    (void)port_.read_all(batch_);
    engine_ready_ = true;
}

bool PortLink::write(const uint8_t *bytes, int32_t count, uint32_t timeout_ms) {
    return written(bytes, count, port_.write(bytes, count, timeout_ms));
}

bool PortLink::write(const uint8_t *bytes, int32_t count) {
    return written(bytes, count, port_.write(bytes, count));
}

// A short count and an error code alike differ from count and report false, and the observer then
// hears nothing. The observer is called without rx_gate_, so it may run here and for incoming
// bytes at the same time.
bool PortLink::written(const uint8_t *bytes, int32_t count, int32_t result) {
    if (result != count) {
        return false;
    }
    if (on_bytes_) {
        on_bytes_(true, bytes, static_cast<size_t>(count));
    }
    return true;
}

at_context *PortLink::context() {
    return &engine_.ctx;
}

void PortLink::set_observer(BytesObserver on_bytes, EventObserver on_event) {
    const std::lock_guard gate(rx_gate_);
    on_bytes_ = std::move(on_bytes);
    on_event_ = std::move(on_event);
}

bool PortLink::failed() const {
    return failed_.load();
}

serial::ErrorKind PortLink::failure() const {
    return port_.failure();
}

serial::LineErrors PortLink::line_errors() const {
    return port_.line_errors();
}

// ctx must be the one inside a PortLink's engine_. With a free-standing context the cast would
// read the link pointer from unrelated memory.
PortLink &PortLink::owner(at_context *ctx) {
    // The context is the first member of the standard-layout Engine.
    static_assert(std::is_standard_layout_v<Engine>);
    return *reinterpret_cast<Engine *>(ctx)->link;
}

bool PortLink::write_frame(const at_frame *frame, uint32_t timeout_ms) {
    return owner(at_tx_owner(frame))
        .write(reinterpret_cast<const uint8_t *>(frame), static_cast<int32_t>(frame->length),
               timeout_ms);
}

void PortLink::on_engine_event(at_context *ctx, int32_t event) {
    PortLink &link = owner(ctx);
    // The waiter is woken before the observer runs, so a slow observer does not delay the driving
    // thread.
    link.wake_waiter();
    if (link.on_event_) {
        link.on_event_(ctx, event);
    }
}

// The event and failed_ change outside event_mutex_. Passing through the lock once afterwards
// means a waiter either sees the change in its check or is already asleep and gets the
// notification.
void PortLink::wake_waiter() {
    { const std::lock_guard guard(event_mutex_); }
    event_changed_.notify_all();
}

bool PortLink::wait_for_event(at_context *ctx, int32_t event, uint32_t max_ms) {
    PortLink &link = owner(ctx);
    std::unique_lock lock(link.event_mutex_);
    link.event_changed_.wait_for(lock, std::chrono::milliseconds(max_ms),
                                 [&] { return at_get_event(ctx) == event || link.failed_.load(); });
    // True means only that the link has not failed: it is also the result when max_ms ran out
    // without the event, so the caller has to look at the event itself.
    return !link.failed_.load();
}

void PortLink::discard_waiting() {
    const std::lock_guard gate(rx_gate_);
    (void)port_.read_all(batch_);
}

// With the last byte 80 ms ago, quiet 100 and limit 500, it sleeps 20 ms and returns true if
// nothing came. A byte arriving meanwhile moves quiet_at, and the loop sleeps again, never past
// end. Quiet is tested first, so a line that is already quiet gives true even with a limit of 0.
bool PortLink::wait_quiet(std::chrono::milliseconds quiet, std::chrono::milliseconds limit) {
    using clock = std::chrono::steady_clock;
    const clock::time_point end = clock::now() + limit;
    for (;;) {
        const clock::time_point quiet_at =
            clock::time_point(clock::duration(last_rx_.load())) + quiet;
        const clock::time_point now = clock::now();
        if (now >= quiet_at) {
            return true;
        }
        if (now >= end || failed_.load()) {
            return false;
        }
        std::this_thread::sleep_until(std::min(quiet_at, end));
    }
}

void PortLink::on_read_ready() {
    try {
        const std::lock_guard gate(rx_gate_);
        // Read even when the engine is not ready, which is how early chatter gets dropped. It
        // still updates last_rx_, so wait_quiet counts it.
        const int32_t n = port_.read_all(batch_);
        if (n > 0) {
            last_rx_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        }
        if (n <= 0 || !engine_ready_) {
            return;
        }
        // Runs with rx_gate_ held, so the observer must not call set_observer, discard_waiting,
        // start_engine or start_receiving, which lock the same non-recursive mutex.
        if (on_bytes_) {
            on_bytes_(false, batch_.data(), static_cast<size_t>(n));
        }
        (void)at_input(&engine_.ctx, batch_.data(), static_cast<uint32_t>(n));
    } catch (const std::exception &) {
        // Only an observer throws here; the batch is lost as a line error would lose it.
    }
}

void PortLink::on_port_error() {
    // Stored before the wake-up, because the woken waiter checks this flag to decide whether to
    // stop.
    failed_.store(true);
    // Releases the device at once; the engine's next write fails. A wait in progress ends now:
    // no reply can come any more.
    port_.close();
    wake_waiter();
}

} // namespace kvat
