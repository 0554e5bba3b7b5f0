// A writer double for engine and sequence tests: it takes each request the engine writes and,
// on a thread of its own, answers through at_input the way a serial monitor thread would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "at_protocol.h"

namespace kvat_test {

using Bytes = std::vector<uint8_t>;

// A frame as the writer sends it: header, payload, CRC over everything before it.
Bytes make_frame(uint32_t code, const Bytes &payload);
Bytes ack_frame();
Bytes nack_frame(uint32_t error);
Bytes busy_frame(uint32_t total, uint32_t done);
Bytes u32_bytes(uint32_t value);
void append(Bytes &to, const Bytes &more);

// A request as it went out on the link.
struct Request {
    uint32_t code = 0;
    Bytes payload;        // payload_length bytes from offset 16
    Bytes wire;           // all length bytes
    uint32_t timeout = 0; // the time-out the engine handed to the transport
};

// What the writer does with one request.
struct Reply {
    std::vector<Bytes> batches;         // delivered one at_input call each, in order
    std::chrono::milliseconds delay{0}; // before the first batch and between batches
    bool write_fails = false;           // the transport reports failure; nothing is answered

    static Reply silence() { return {}; }
    static Reply frame(Bytes bytes) { return Reply{{std::move(bytes)}, {}, false}; }
    static Reply ack() { return frame(ack_frame()); }
    static Reply nack(uint32_t error) { return frame(nack_frame(error)); }
    static Reply data(uint32_t code, const Bytes &payload) {
        return frame(make_frame(code, payload));
    }
    static Reply failed_write() { return Reply{{}, {}, true}; }
};

using Responder = std::function<Reply(const Request &)>;

// One instance at a time serves the engine through the plain function pointer write().
class ScriptedWriter {
public:
    explicit ScriptedWriter(at_context *ctx, Responder responder = {});
    ~ScriptedWriter();
    ScriptedWriter(const ScriptedWriter &) = delete;
    ScriptedWriter &operator=(const ScriptedWriter &) = delete;

    void set_responder(Responder responder);
    // The at_write_fn to hand to at_init.
    static bool write(const at_frame *frame, uint32_t timeout);

    std::vector<Request> requests() const;
    size_t request_count() const;
    // Delivers bytes through at_input on the writer's thread, unasked.
    void inject(Bytes bytes);
    // Waits until every queued answer has been delivered.
    void drain();

private:
    void serve();
    bool on_write(const at_frame *frame, uint32_t timeout);

    at_context *ctx_;
    Responder responder_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Reply> pending_;
    std::vector<Request> requests_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

} // namespace kvat_test
