// Replies matched to the request in flight: the parser's filter under AT_OPT_MATCH_REPLIES, the
// writer-information resync, a frame that stays once taken, and refusals whatever their code.
#include <gtest/gtest.h>

#include "at_engine.h"
#include "writer_fixture.hpp"

namespace {

using namespace kvat_test;

const Bytes info_reply = make_frame(AT_RSP_WRITER_INFO, Bytes(64, 'i'));
const Bytes memory_reply = make_frame(AT_RSP_TARGET_MEMORY, Bytes(24, 'm'));

bool discard_write(const at_frame *, uint32_t) {
    return true;
}

TEST(ReplyFits, EachCommandHasItsFewReplies) {
    const struct {
        uint32_t request, reply;
        bool fits;
    } cases[] = {
        {AT_CMD_WRITE_TARGET_MEMORY, AT_RSP_ACK, true},
        {AT_CMD_WRITE_TARGET_MEMORY, AT_RSP_NACK, true},
        {AT_CMD_WRITE_TARGET_MEMORY, AT_RSP_WRITER_INFO, false},
        {AT_CMD_WRITE_TARGET_MEMORY, AT_RSP_BUSY, false},
        {AT_CMD_SET_BAUDRATE, AT_RSP_WRITER_INFO, false},
        {AT_CMD_GET_WRITER_CONFIG, AT_RSP_ACK, false},
        {AT_CMD_GET_WRITER_CONFIG, AT_RSP_WRITER_CONFIG, true},
        {AT_CMD_READ_TARGET_MEMORY, AT_RSP_TARGET_MEMORY, true},
        {AT_CMD_READ_TARGET_MEMORY, AT_RSP_OPTION_BYTE, false},
        {AT_CMD_GET_WRITER_INFO, AT_RSP_NACK, true},
        {AT_CMD_QUERY_OFFLINE, AT_RSP_BUSY, true},
        {AT_CMD_QUERY_OFFLINE, AT_RSP_ACK, true},
        {AT_CMD_QUERY_OFFLINE, AT_RSP_PROJECT_INFO, false},
        {AT_CMD_BROADCAST, AT_RSP_BROADCAST, true},
        {AT_CMD_BROADCAST, AT_RSP_TARGET_ID, false},
        {12345, AT_RSP_TARGET_ID, true}, // a code the engine does not know: anything goes
    };
    for (const auto &c : cases) {
        EXPECT_EQ(at_reply_fits(c.request, c.reply), c.fits) << c.request << " <- " << c.reply;
    }
}

class Matching : public WriterTest {
protected:
    void SetUp() override {
        WriterTest::SetUp();
        ctx.options = AT_OPT_RESYNC | AT_OPT_MATCH_REPLIES;
    }
};

// A late record and a late refusal's look-alike from an earlier request come before the answer.
TEST_F(Matching, FramesThatCannotAnswerAreDroppedAndTheWaitGoesOn) {
    Bytes batch = info_reply;
    append(batch, memory_reply);
    append(batch, ack_frame());
    answer_all(Reply::frame(batch));
    EXPECT_TRUE(at_command(&ctx, AT_CMD_WRITE_TARGET_MEMORY, 1000));
    EXPECT_EQ(at_last_error(&ctx), 0u);

    // Without the option the first frame is the reply, as the engine has always taken it.
    writer.drain();
    ctx.options = AT_OPT_RESYNC;
    EXPECT_FALSE(at_command(&ctx, AT_CMD_WRITE_TARGET_MEMORY, 1000));
    EXPECT_EQ(ctx.rx_frame.code, AT_RSP_WRITER_INFO);
}

TEST_F(Matching, OnlyStrayFramesIsATimeOut) {
    answer_all(Reply::frame(info_reply));
    EXPECT_FALSE(at_command(&ctx, AT_CMD_SET_BAUDRATE, 50));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
}

// The resync takes nothing but the writer information, a refusal included.
TEST_F(Matching, ResyncWaitsThroughEverythingButTheWriterInformation) {
    Bytes batch = ack_frame();
    append(batch, nack_frame(7));
    append(batch, busy_frame(2, 1));
    append(batch, info_reply);
    answer_all(Reply::frame(batch));
    EXPECT_TRUE(at_resync(&ctx, 1000));
    EXPECT_EQ(ctx.rx_frame.code, AT_RSP_WRITER_INFO);
    EXPECT_EQ(writer.requests().at(0).code, static_cast<uint32_t>(AT_CMD_GET_WRITER_INFO));

    writer.drain();
    answer_all(Reply::nack(7));
    EXPECT_FALSE(at_resync(&ctx, 50));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
}

TEST_F(Matching, TimeOutCapShortensEveryWait) {
    answer_all(Reply::silence());
    ctx.timeout_cap = 30;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(at_target_init(&ctx)); // 5000 ms by itself
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

// Refusal codes that look like the engine's own errors are still refusals.
TEST_F(Matching, RefusalIsARefusalWhateverItsCode) {
    for (const uint32_t code : {0u, AT_ERR_TIMEOUT, AT_ERR_BAD_FRAME, 0x55u}) {
        writer.drain();
        answer_all(Reply::nack(code));
        EXPECT_FALSE(at_target_init(&ctx));
        EXPECT_EQ(at_last_error(&ctx), code);
        EXPECT_TRUE(at_refused(&ctx)) << code;
        at_set_error(&ctx, AT_ERR_NONE);
        EXPECT_FALSE(at_refused(&ctx)) << "cleared with the error";
    }
    writer.drain();
    answer_all(Reply::silence());
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_INIT, 20));
    EXPECT_FALSE(at_refused(&ctx));
}

// The event word an overtaken receive left behind, with an earlier reply still in rx_frame: no
// reply of this request. The wait must not take it.
bool write_leaving_a_stale_event(const at_frame *frame, uint32_t) {
    at_context *ctx = at_tx_owner(frame);
    at_set_event(ctx, AT_EVENT_FRAME);
    return true;
}

TEST(StaleEvent, FrameOfAnEarlierRequestIsNoReply) {
    at_context ctx{};
    ASSERT_TRUE(at_init(&ctx, 0, write_leaving_a_stale_event, nullptr));
    const Bytes ack = ack_frame();
    ASSERT_TRUE(at_input(&ctx, ack.data(), static_cast<uint32_t>(ack.size())));
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_INIT, 30));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
}

class Receive : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(at_init(&ctx, 0, discard_write, nullptr)); }
    bool feed(const Bytes &bytes) {
        return at_input(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    uint8_t first_payload_byte() const { return ctx.rx_frame.payload[0]; }
    at_context ctx{};
};

// Junk that overflows the buffer, then another frame: the frame taken stays the reply.
TEST_F(Receive, AcceptedFrameStaysUntilTheNextReset) {
    for (const uint32_t options : {0u, AT_OPT_RESYNC, AT_OPT_RESYNC | AT_OPT_MATCH_REPLIES}) {
        SCOPED_TRACE(options);
        ctx.options = options;
        at_clear_rx(&ctx);
        at_clear_event(&ctx);
        ASSERT_TRUE(feed(memory_reply));
        const Bytes second = make_frame(AT_RSP_TARGET_MEMORY, Bytes(24, 's'));
        EXPECT_TRUE(feed(Bytes(2 * AT_FRAME_MAX, 0xEE))) << "still the frame taken";
        EXPECT_TRUE(feed(second));
        EXPECT_EQ(first_payload_byte(), 'm');
        EXPECT_EQ(at_get_event(&ctx), AT_EVENT_FRAME);

        // The next request's reset lets the next frame in.
        at_clear_rx(&ctx);
        EXPECT_TRUE(feed(second));
        EXPECT_EQ(first_payload_byte(), 's');
    }
}

// One batch holding the reply, junk past the buffer's end and a second frame: with the option
// the reply is parsed before the junk could push it out.
TEST_F(Receive, FullBatchIsParsedAsItFills) {
    ctx.options = AT_OPT_RESYNC | AT_OPT_MATCH_REPLIES;
    ctx.rx_request = AT_CMD_READ_TARGET_MEMORY;
    Bytes batch = memory_reply;
    append(batch, Bytes(AT_FRAME_MAX + 100, 0xEE));
    append(batch, make_frame(AT_RSP_TARGET_MEMORY, Bytes(24, 's')));
    EXPECT_TRUE(feed(batch));
    EXPECT_EQ(first_payload_byte(), 'm');
}

} // namespace
