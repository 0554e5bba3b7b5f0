// Time-outs on a link that never answers, measured on the virtual clock: each is exact and costs
// no real time. Answers, where a case needs one, arrive from inside the write callback.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "at_engine.h"
#include "operation_table.hpp"
#include "virtual_port.hpp"

namespace {

using namespace kvat_test;

// Seeded as the last error before each test, so a later check for AT_ERR_TIMEOUT passes only if
// the call itself wrote that code.
constexpr uint32_t unchanged_error = 0xDEADBEEF;

struct Written {
    uint32_t code;
    uint32_t timeout;
};

std::vector<Written> written;
bool write_result = true;
std::deque<Bytes> answers;
// The write callback gets no context, so SetUp leaves the fixture's here; it is valid only while
// that test runs.
at_context *link = nullptr;

// Records each attempt, even one it then fails, and delivers at most one queued answer per write.
// The answer goes in before the write returns, so before the engine starts to wait.
bool silent_write(const at_frame *frame, uint32_t timeout) {
    written.push_back({frame->code, timeout});
    if (!write_result) {
        return false;
    }
    if (!answers.empty()) {
        // Copied, because pop_front destroys the element before at_input reads it.
        const Bytes bytes = answers.front();
        answers.pop_front();
        at_input(link, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    return true;
}

class SilentLink : public ::testing::Test {
protected:
    void SetUp() override {
        written.clear();
        answers.clear();
        write_result = true;
        link = &ctx;
        ASSERT_TRUE(at_init(&ctx, 0, silent_write, nullptr));
        at_set_error(&ctx, unchanged_error);
        out.mark();
        // The clock is never reset between tests, so elapsed time is counted from here.
        start = virtual_port::clock();
    }

    // Unsigned subtraction stays right across the wrap: from 0xFFFFFF00 to 0x1288 is 5000.
    uint32_t elapsed() const { return virtual_port::clock() - start; }

    at_context ctx{};
    Outputs out;
    uint32_t start = 0;
};

class SilentOperation : public SilentLink, public ::testing::WithParamInterface<Operation> {};

TEST_P(SilentOperation, TimesOutAfterItsOwnTimeOut) {
    const Operation &op = GetParam();
    // A broadcast returns true even when nothing answers; the time-out shows only in the last
    // error.
    EXPECT_EQ(op.call(&ctx, out), op.kind == Kind::Broadcast);
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    EXPECT_EQ(elapsed(), op.timeout);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].code, op.command);
    EXPECT_EQ(written[0].timeout, op.timeout);
    EXPECT_TRUE(out.unchanged(op.slot));
}

TEST_P(SilentOperation, WriteFailureDoesNotWait) {
    write_result = false;
    EXPECT_EQ(GetParam().call(&ctx, out), GetParam().kind == Kind::Broadcast);
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_WRITE_FAILED);
    // A failed write ends the call before the first sleep.
    EXPECT_EQ(elapsed(), 0u);
}

INSTANTIATE_TEST_SUITE_P(AllOperations, SilentOperation, ::testing::ValuesIn(operations()),
                         operation_name);

// The frame still goes out once; only the wait is skipped.
TEST_F(SilentLink, ZeroTimeOutWritesAndEndsAtOnce) {
    EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, 0));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    EXPECT_EQ(elapsed(), 0u);
    EXPECT_EQ(written.size(), 1u);
}

TEST_F(SilentLink, TimeOutSpansTheClockWrap) {
    virtual_port::set_clock(0xFFFFFF00u);
    // Taken again, because set_clock made the value from SetUp stale.
    start = virtual_port::clock();
    EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, 5000));
    EXPECT_EQ(elapsed(), 5000u);
}

TEST_F(SilentLink, ReplyAlreadyThereIsSeenAfterOnePoll) {
    answers.push_back(ack_frame());
    EXPECT_TRUE(at_command(&ctx, AT_CMD_TARGET_INIT, 5000));
    // The poll sleeps 1 ms before it looks, so even a reply delivered during the write costs one
    // tick.
    EXPECT_EQ(elapsed(), 1u);
}

TEST_F(SilentLink, RejectedFrameDoesNotEndTheWait) {
    Bytes bad = ack_frame();
    // One flipped bit makes the frame invalid, so the wait runs its full 5000 ms.
    bad.back() ^= 1;
    answers.push_back(bad);
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_INIT, 5000));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    EXPECT_EQ(elapsed(), 5000u);
}

TEST_F(SilentLink, EarlierRefusalDoesNotAnswerALaterOfflineQuery) {
    answers.push_back(nack_frame(5));
    at_offline_status status{AT_OFFLINE_RUNNING, {1, 2}};
    ASSERT_TRUE(at_query_offline(&ctx, &status));
    ASSERT_EQ(status.state, uint32_t{AT_OFFLINE_FAILED});

    // Set to something other than AT_OFFLINE_FAILED, so that taking the old refusal for an answer
    // would show. The queue is empty now, so nothing new arrives.
    status.state = AT_OFFLINE_DONE;
    EXPECT_FALSE(at_query_offline(&ctx, &status));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    EXPECT_EQ(status.state, uint32_t{AT_OFFLINE_DONE});
    EXPECT_EQ(ctx.rx_frame.code, AT_RSP_NACK); // still the earlier frame
}

TEST_F(SilentLink, BroadcastTimeOuts) {
    // Without waiting, the time is 100 ms whatever the time-out; with waiting, it is the time-out
    // but at least 100 ms, so 50 gives 100 and 250 gives 250.
    const uint8_t data[4] = {1, 2, 3, 4};
    const struct {
        bool wait;
        int32_t timeout;
        uint32_t waited;
    } cases[] = {{false, 0, 100}, {false, 3000, 100}, {false, -1, 100},
                 {true, 50, 100}, {true, 0, 100},     {true, -5, 100},
                 {true, 99, 100}, {true, 100, 100},   {true, 250, 250}};
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::Message() << "wait " << c.wait << " timeout " << c.timeout);
        start = virtual_port::clock();
        EXPECT_EQ(at_broadcast_ex(&ctx, data, 4, 0, 0, c.wait, nullptr, c.timeout), !c.wait);
        EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
        EXPECT_EQ(elapsed(), c.waited);
    }
}

TEST_F(SilentLink, CrcIsTakenThroughThePortLayerAndOnlyOnCompleteFrames) {
    // The count runs on across tests, so only differences are compared.
    uint32_t before = virtual_port::crc_calls();
    EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, 0));
    // Nothing arrives here, so the one call is for the outgoing frame.
    EXPECT_EQ(virtual_port::crc_calls(), before + 1);

    const Bytes frame = make_frame(AT_RSP_WRITER_INFO, pattern(64));
    before = virtual_port::crc_calls();
    // Stops one byte short of a complete frame.
    for (size_t i = 0; i + 1 < frame.size(); ++i) {
        at_input(&ctx, &frame[i], 1);
    }
    EXPECT_EQ(virtual_port::crc_calls(), before);
    EXPECT_TRUE(at_input(&ctx, &frame.back(), 1));
    EXPECT_EQ(virtual_port::crc_calls(), before + 1);

    // The image CRC of a download, then the announcement itself.
    const Bytes image = pattern(300);
    before = virtual_port::crc_calls();
    // Nothing answers the announcement, so the download ends there and no further frame adds to
    // the count.
    EXPECT_FALSE(at_load_project(&ctx, "p", image.data(), 300, nullptr));
    EXPECT_EQ(virtual_port::crc_calls(), before + 2);
}

} // namespace
