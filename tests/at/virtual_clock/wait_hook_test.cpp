// The transport's wait hook in place of the 1 ms poll, on the virtual clock: the hook is told the
// awaited event and the time left, and the time-out rules are those of the poll.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "at_engine.h"
#include "operation_table.hpp"
#include "virtual_port.hpp"

namespace {

using namespace kvat_test;

struct HookCall {
    int32_t event;
    uint32_t max_ms;
    bool operator==(const HookCall &) const = default;
};

std::vector<HookCall> calls;
// What one hook call does: by default the whole wait passes without an answer.
std::function<void(at_context *, uint32_t)> on_wait;
Bytes answer_on_write;
bool link_gone = false; // what the hook reports after its wait

bool hook(at_context *ctx, int32_t event, uint32_t max_ms) {
    calls.push_back({event, max_ms});
    if (on_wait) {
        on_wait(ctx, max_ms);
    } else {
        at_port_sleep(max_ms);
    }
    return !link_gone;
}

bool answering_write(const at_frame *frame, uint32_t) {
    if (!answer_on_write.empty()) {
        at_input(at_tx_owner(frame), answer_on_write.data(),
                 static_cast<uint32_t>(answer_on_write.size()));
    }
    return true;
}

void deliver(at_context *ctx, const Bytes &bytes) {
    at_input(ctx, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

class WaitHook : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        on_wait = nullptr;
        answer_on_write.clear();
        link_gone = false;
        ASSERT_TRUE(at_init(&ctx, 0, answering_write, nullptr));
        ctx.wait_fn = hook;
        at_set_error(&ctx, 0xDEADBEEF);
        start = virtual_port::clock();
    }

    uint32_t elapsed() const { return virtual_port::clock() - start; }

    at_context ctx{};
    uint32_t start = 0;
};

TEST_F(WaitHook, SilenceTimesOutAfterTheTimeOutWithTheTimeLeftEachCall) {
    // Each call returns early, after at most 700 ms.
    on_wait = [](at_context *, uint32_t max_ms) { at_port_sleep(std::min(max_ms, 700u)); };
    EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, 2000));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    EXPECT_EQ(elapsed(), 2000u);
    const std::vector<HookCall> expected{
        {AT_EVENT_FRAME, 2000}, {AT_EVENT_FRAME, 1300}, {AT_EVENT_FRAME, 600}};
    EXPECT_EQ(calls, expected);
}

TEST_F(WaitHook, ReplyAlreadyThereIsTakenWithoutWaiting) {
    answer_on_write = ack_frame();
    EXPECT_TRUE(at_command(&ctx, AT_CMD_TARGET_INIT, 5000));
    EXPECT_EQ(at_last_error(&ctx), 0u);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(elapsed(), 0u);
}

TEST_F(WaitHook, ReplyDuringAWaitEndsIt) {
    // A bad frame first: it does not end the wait, the refusal after it does.
    Bytes bad = ack_frame();
    bad.back() ^= 1;
    on_wait = [&](at_context *c, uint32_t) {
        at_port_sleep(3);
        deliver(c, calls.size() == 1 ? bad : nack_frame(9));
    };
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_INIT, 5000));
    EXPECT_EQ(at_last_error(&ctx), 9u);
    EXPECT_EQ(elapsed(), 6u);
    const std::vector<HookCall> expected{{AT_EVENT_FRAME, 5000}, {AT_EVENT_FRAME, 4997}};
    EXPECT_EQ(calls, expected);
}

TEST_F(WaitHook, ReplyThatEndsTheLastWaitIsStillSeen) {
    on_wait = [&](at_context *c, uint32_t max_ms) {
        at_port_sleep(max_ms);
        deliver(c, ack_frame());
    };
    EXPECT_TRUE(at_command(&ctx, AT_CMD_TARGET_INIT, 40));
    EXPECT_EQ(elapsed(), 40u);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(WaitHook, ZeroTimeOutEndsAtOnceEvenWithTheReplyThere) {
    answer_on_write = ack_frame();
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_INIT, 0));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(elapsed(), 0u);
}

// The link goes away 3 ms into the wait: the transaction ends then, unless what arrived before
// is a reply; a bad frame is no reason to wait on.
TEST_F(WaitHook, LinkGoneEndsTheWaitAtOnce) {
    Bytes bad = ack_frame();
    bad.back() ^= 1;
    struct Case {
        const char *name;
        Bytes before;
        bool result;
        uint32_t error;
    };
    const Case cases[] = {
        {"silence", {}, false, AT_ERR_LINK_LOST},
        {"bad frame", bad, false, AT_ERR_LINK_LOST},
        {"acknowledge", ack_frame(), true, 0},
        {"refusal", nack_frame(9), false, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        calls.clear();
        start = virtual_port::clock();
        on_wait = [&](at_context *ctx, uint32_t) {
            at_port_sleep(3);
            deliver(ctx, c.before);
            link_gone = true;
        };
        EXPECT_EQ(at_command(&ctx, AT_CMD_TARGET_INIT, 5000), c.result);
        EXPECT_EQ(at_last_error(&ctx), c.error);
        EXPECT_EQ(elapsed(), 3u);
        EXPECT_EQ(calls.size(), 1u);
        link_gone = false;
    }
    // A hook that reports the link gone at once ends every wait after one call, without spinning.
    on_wait = [](at_context *, uint32_t) {};
    link_gone = true;
    calls.clear();
    EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, 5000));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_LINK_LOST);
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(WaitHook, WithoutTheHookThePollIsUsed) {
    ctx.wait_fn = nullptr;
    EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, 30));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    EXPECT_EQ(elapsed(), 30u);
    EXPECT_TRUE(calls.empty());
}

} // namespace
