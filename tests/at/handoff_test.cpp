// The receive hand-off between a monitor thread and the transaction's thread, as ThreadSanitizer
// sees it: stray bytes arrive behind every reply while the reply is being read, and land before,
// inside or after the next request's reset.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "at_engine.h"
#include "operation_table.hpp"

namespace {

using namespace kvat_test;

constexpr uint32_t block_size = 256;
constexpr size_t stray_size = 700; // behind a 284-byte reply, short of the overflow point

// No magic anywhere: held behind a reply they change nothing, held alone they are a bad frame.
Bytes stray_bytes() {
    Bytes bytes(stray_size);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i % 0x40);
    }
    return bytes;
}

Bytes block_data(uint32_t address) {
    return pattern(block_size, static_cast<uint8_t>(address >> 8));
}

// A writer on its own thread answering memory reads, each reply followed by stray bytes. The
// transaction waits through a condition-variable hook, so it wakes as soon as the reply is taken;
// the stray bytes follow once the test has the reply, a little later each round, so that they
// meet the reading of the reply and the next reset at every point.
class Link {
public:
    Link() {
        EXPECT_TRUE(at_init(&ctx_, 0, write, notify));
        ctx_.wait_fn = wait;
        ctx_.user = this;
        thread_ = std::thread([this] { serve(); });
    }
    ~Link() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    at_context *context() { return &ctx_; }
    // Relaxed: it times the stray bytes without ordering anything the sanitizer should judge.
    void reply_taken() { taken_.store(true, std::memory_order_relaxed); }

private:
    static Link &of(at_context *ctx) { return *static_cast<Link *>(ctx->user); }

    static bool write(const at_frame *frame, uint32_t) {
        Link &link = of(at_tx_owner(frame));
        uint32_t address;
        std::memcpy(&address, frame->payload, 4);
        {
            std::lock_guard lock(link.mutex_);
            link.requests_.push_back(address);
        }
        link.wake_.notify_all();
        return true;
    }

    static void notify(at_context *ctx, int32_t) {
        Link &link = of(ctx);
        { std::lock_guard lock(link.event_mutex_); }
        link.event_.notify_all();
    }

    static bool wait(at_context *ctx, int32_t event, uint32_t max_ms) {
        Link &link = of(ctx);
        std::unique_lock lock(link.event_mutex_);
        link.event_.wait_for(lock, std::chrono::milliseconds(max_ms),
                             [&] { return at_get_event(ctx) == event; });
        return true;
    }

    void serve() {
        const Bytes stray = stray_bytes();
        unsigned round = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !requests_.empty(); });
            if (stopping_) {
                return;
            }
            const uint32_t address = requests_.front();
            requests_.pop_front();
            lock.unlock();
            Bytes payload = u32_bytes(address);
            append(payload, u32_bytes(block_size));
            append(payload, block_data(address));
            const Bytes reply = make_frame(AT_RSP_TARGET_MEMORY, payload);
            at_input(&ctx_, reply.data(), static_cast<uint32_t>(reply.size()));
            while (!taken_.exchange(false, std::memory_order_relaxed)) {
                if (stopping_.load()) {
                    return;
                }
                std::this_thread::yield();
            }
            for (unsigned spin = 0; spin < round % 400; ++spin) {
                delay_sink_ = spin;
            }
            ++round;
            at_input(&ctx_, stray.data(), static_cast<uint32_t>(stray.size()));
            lock.lock();
        }
    }

    at_context ctx_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<uint32_t> requests_;
    std::atomic<bool> stopping_ = false;
    std::atomic<bool> taken_ = false;
    volatile unsigned delay_sink_ = 0;
    std::mutex event_mutex_;
    std::condition_variable event_;
    std::thread thread_;
};

TEST(Handoff, StrayBytesNeitherRewriteTheReplyNorSurviveTheReset) {
    Link link;
    for (uint32_t i = 0; i < 1500; ++i) {
        const uint32_t address = 0x08000000u + i * block_size;
        const at_memory_block *block = nullptr;
        ASSERT_TRUE(at_read_target_memory(link.context(), address, block_size, &block))
            << "read " << i << ", last error " << at_last_error(link.context());
        link.reply_taken();
        // Read while the stray bytes are being taken behind it.
        ASSERT_EQ(block->address, address) << "read " << i << " took an earlier reply";
        ASSERT_EQ(block->size, block_size);
        const Bytes expected = block_data(address);
        ASSERT_EQ(std::memcmp(block->data, expected.data(), block_size), 0) << "read " << i;
    }
}

} // namespace
