/*
 * Plays the far end of the link: the static write() passes each outgoing frame to the live
 * instance, which records it, asks the responder for a reply and queues that. A serving thread
 * takes replies in order and feeds their bytes to at_input. One mutex guards the record, the
 * queue, the responder and the flags; wake_ signals new work or shutdown, idle_ a finished reply.
 */
#include "scripted_writer.hpp"

#include <cstring>

#include "at_bytes.h"
#include <stdexcept>

namespace kvat_test {

namespace {
ScriptedWriter *current = nullptr;
}

Bytes u32_bytes(uint32_t value) {
    Bytes bytes(4);
    at_put_u32(bytes.data(), value);
    return bytes;
}

void append(Bytes &to, const Bytes &more) {
    to.insert(to.end(), more.begin(), more.end());
}

Bytes make_frame(uint32_t code, const Bytes &payload) {
    Bytes frame{'K', 'V', 'A', 'T'};
    // The length counts the whole frame: 16 header bytes, the payload and 4 CRC bytes. An ACK with
    // its 4-byte payload gives 24, and its CRC covers the first 20.
    append(frame, u32_bytes(static_cast<uint32_t>(20 + payload.size())));
    append(frame, u32_bytes(code));
    append(frame, u32_bytes(static_cast<uint32_t>(payload.size())));
    append(frame, payload);
    append(frame, u32_bytes(at_crc32(frame.data(), static_cast<int32_t>(frame.size()))));
    return frame;
}

Bytes ack_frame() {
    return make_frame(AT_RSP_ACK, u32_bytes(0));
}
Bytes nack_frame(uint32_t error) {
    return make_frame(AT_RSP_NACK, u32_bytes(error));
}
Bytes busy_frame(uint32_t total, uint32_t done) {
    Bytes payload = u32_bytes(total);
    append(payload, u32_bytes(done));
    return make_frame(AT_RSP_BUSY, payload);
}

ScriptedWriter::ScriptedWriter(at_context *ctx, Responder responder)
    : ctx_(ctx), responder_(std::move(responder)) {
    if (current != nullptr) {
        throw std::logic_error("one ScriptedWriter at a time");
    }
    current = this;
    thread_ = std::thread([this] { serve(); });
}

ScriptedWriter::~ScriptedWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    current = nullptr;
}

void ScriptedWriter::set_responder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

bool ScriptedWriter::write(const at_frame *frame, uint32_t timeout) {
    return current != nullptr && current->on_write(frame, timeout);
}

bool ScriptedWriter::on_write(const at_frame *frame, uint32_t timeout) {
    const auto *raw = reinterpret_cast<const uint8_t *>(frame);
    Request request;
    request.code = frame->code;
    request.wire.assign(raw, raw + frame->length);
    request.timeout = timeout;
    const uint32_t n = std::min<uint32_t>(frame->payload_length, AT_PAYLOAD_MAX);
    request.payload.assign(frame->payload, frame->payload + n);
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
    // The responder runs with mutex_ held, so it must not call back into this object's locking
    // methods, such as inject() or requests().
    Reply reply = responder_ ? responder_(request) : Reply::silence();
    if (reply.write_fails) {
        return false;
    }
    // Silence is queued too, as a reply without batches.
    pending_.push_back(std::move(reply));
    wake_.notify_all();
    return true;
}

void ScriptedWriter::inject(Bytes bytes) {
    std::lock_guard lock(mutex_);
    pending_.push_back(Reply::frame(std::move(bytes)));
    wake_.notify_all();
}

void ScriptedWriter::drain() {
    std::unique_lock lock(mutex_);
    // An empty queue is not enough: busy_ covers the reply already taken off it but still being
    // delivered.
    idle_.wait(lock, [this] { return pending_.empty() && !busy_; });
}

std::vector<Request> ScriptedWriter::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

size_t ScriptedWriter::request_count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

void ScriptedWriter::serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !pending_.empty(); });
        // Stopping comes before pending work, so replies still queued at destruction are dropped.
        if (stopping_) {
            return;
        }
        Reply reply = std::move(pending_.front());
        pending_.pop_front();
        busy_ = true;
        // Delivery runs unlocked so that the engine can write its next request, even from within
        // at_input, without blocking on mutex_.
        lock.unlock();
        for (const Bytes &batch : reply.batches) {
            if (reply.delay.count() > 0) {
                std::this_thread::sleep_for(reply.delay);
            }
            at_input(ctx_, batch.data(), static_cast<uint32_t>(batch.size()));
        }
        lock.lock();
        busy_ = false;
        idle_.notify_all();
    }
}

} // namespace kvat_test
