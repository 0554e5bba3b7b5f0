// One writer on one port for the length of a command: opens the port, finds the writer at
// whatever rate it listens, switches to the work rate, runs operations with retries where
// repeating them is safe, and puts the writer back at the rate it was found at. Nothing here is
// shared with another port's session, so several may run at once on their own threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "at_checked.h"
#include "at_protocol.h"
#include "console.hpp"
#include "errors.hpp"
#include "interrupt.hpp"
#include "port_link.hpp"

namespace kvat {

struct LinkSettings {
    int32_t baud = 115200;
    std::string baud_origin = "--baud"; // what gave baud, for the error of a rate the port refuses
    int32_t connect_baud = 9600;
    int retries = 2;
    bool restore = true;
    bool trace = false;
};

class FrameTracer;

class Session {
public:
    Session(std::string port, const LinkSettings &settings, Reporter &reporter);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Opens the port at the connect rate and nothing more, for a caller that drives the engine
    // itself through demo_write.
    void open_raw();
    // Opens the port, finds the writer and brings it to the work rate; throws CommandError.
    void connect();
    // Puts the writer back at the rate it was found at (the last request) and closes the port.
    // Throws CommandError when the writer does not take the switch back.
    void finish();
    // finish() after a failure, whose own failure is only a warning.
    void finish_quietly();

    at_context *ctx() { return link_.context(); }
    PortLink &link() { return link_; }
    Reporter &reporter() { return reporter_; }
    const std::string &port() const { return port_; }
    int32_t baud() const { return work_baud_; }
    const at_writer_info &writer() const { return writer_; }
    // The writer answered the search (writer() holds what it said), whatever came after.
    bool answered() const { return found_baud_ != 0; }
    // The writer's serial number as it gave it, up to its first NUL.
    std::string writer_serial() const;
    // Requests repeated so far after a time-out or a bad frame.
    int retries() const { return retries_; }

    // Runs op, which returns the operation's result; a time-out or a bad frame is tried again
    // up to the retry count when repeat_safe. Throws CommandError for the failure.
    void run(const std::string &what, bool repeat_safe, const std::function<bool()> &op);
    // One try of op, after bringing the link back in step if an earlier reply was lost; false
    // when op failed or the link could not be brought back (op was then not tried).
    bool attempt(const std::function<bool()> &op);
    // run() for a checked operation; a reply shorter than its record fails as "short_reply".
    void run_checked(const std::string &what, bool repeat_safe,
                     const std::function<at_check()> &op);
    // The failure of a reply shorter than its record, for what.
    CommandError short_reply(const std::string &what);
    // Throws once a stop was asked for (throw_if_interrupted).
    void check_interrupted() const;
    // Throws the port's failure (exit 3) once it went away.
    void check_port(const std::string &what) const;

private:
    void open_port(int32_t baud);
    // After a time-out or a bad frame a late reply may still come and be taken for the answer
    // to the next request: let the link go quiet, then ask for the writer information and drop
    // every frame until its reply. False when it did not come.
    bool resync_if_due();
    void note_outcome();
    bool probe(uint32_t timeout_ms);
    void find_writer();
    int32_t answered_at(int32_t silent, int32_t rate);
    void switch_rate(int32_t baud);
    void set_host_rate(int32_t baud);
    // Throws the serial kit's exceptions unchanged.
    void apply_host_rate(int32_t baud);
    // False when the port refuses a rate of the search.
    bool take_search_rate(int32_t baud);
    void check_work_rate();
    CommandError failure(const std::string &what);
    CommandError port_failure(const std::string &what) const;

    std::string port_;
    LinkSettings settings_;
    Reporter &reporter_;
    // Before the link, so that it outlives the port's monitor thread that feeds it.
    std::unique_ptr<FrameTracer> tracer_;
    PortLink link_;
    at_writer_info writer_{};
    int32_t found_baud_ = 0;
    int32_t work_baud_ = 0;
    int32_t host_baud_ = 0;
    int retries_ = 0;
    bool resync_due_ = false;
    bool sent_ = false; // the last attempt got as far as its operation
};

// A transport write callback for a caller that at_init()s the session's context itself: writes
// through the link of the session that this thread drives, taking replies from its first write
// on, as kvat-demo's host does.
bool demo_write(const at_frame *frame, uint32_t timeout);

// The rates tried, in order, after the connect rate.
extern const int32_t k_usual_rates[8];

CommandError port_open_error(const std::exception &e);

} // namespace kvat
