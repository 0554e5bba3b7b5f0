// Transactions against the scripted writer: every outcome, for at_transact and at_command.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "writer_fixture.hpp"

namespace {

using namespace kvat_test;

// One reply with the result expected from each function. at_transact succeeds on any accepted
// frame except a refusal, at_command only on an acknowledgement; both must leave the same last
// error.
struct OutcomeCase {
    const char *name;
    Reply reply;
    bool transact;
    bool command;
    uint32_t last_error;
};

// GoogleTest prints a failing parameter through this operator. It has to live in the namespace of
// OutcomeCase to be found.
std::ostream &operator<<(std::ostream &out, const OutcomeCase &c) {
    return out << c.name;
}

// Takes the frame by value, so the caller's copy stays intact. Only the CRC is damaged: the length
// still holds, and the frame is rejected once it is complete.
Bytes corrupted(Bytes frame) {
    frame.back() ^= 0xFF;
    return frame;
}

// Splits a frame into batches of at most size bytes.
std::vector<Bytes> batches_of(const Bytes &frame, size_t size) {
    // The last batch takes what is left: 24 bytes cut by 9 give 9, 9 and 6. An empty frame gives
    // no batch at all.
    std::vector<Bytes> batches;
    for (size_t at = 0; at < frame.size(); at += size) {
        batches.emplace_back(frame.begin() + static_cast<ptrdiff_t>(at),
                             frame.begin() +
                                 static_cast<ptrdiff_t>(std::min(at + size, frame.size())));
    }
    return batches;
}

class Outcome : public WriterTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcome, TransactAndCommand) {
    const OutcomeCase &c = GetParam();
    answer_all(c.reply);
    EXPECT_EQ(at_transact(&ctx, AT_CMD_TARGET_INIT, AT_DEFAULT_TIMEOUT_MS), c.transact);
    EXPECT_EQ(at_last_error(&ctx), c.last_error);

    // Lets the first exchange finish before the error is planted again, so the second call is
    // judged on its own.
    writer.drain();
    at_set_error(&ctx, unchanged_error);
    EXPECT_EQ(at_command(&ctx, AT_CMD_TARGET_INIT, AT_DEFAULT_TIMEOUT_MS), c.command);
    EXPECT_EQ(at_last_error(&ctx), c.last_error);
    EXPECT_EQ(writer.request_count(), 2u);
}

// Must stay above outcome_cases, which copies it: globals of one source file are initialised in
// the order they are defined.
const Bytes data_reply = make_frame(AT_RSP_WRITER_INFO, Bytes(64, 'w'));

// An acknowledgement sets the last error to 0, even over an earlier bad frame. Other accepted
// replies leave it alone, so after a bad frame AT_ERR_BAD_FRAME remains although at_transact
// succeeds. A rejected frame does not end the wait.
const OutcomeCase outcome_cases[] = {
    {"ack", Reply::ack(), true, true, 0},
    {"nack_with_code", Reply::nack(0x12345678), false, false, 0x12345678},
    {"nack_with_0", Reply::nack(0), false, false, 0},
    // Too short for a code: what the payload field still held from an earlier frame is no code.
    {"nack_without_code", Reply::data(AT_RSP_NACK, {}), false, false, AT_ERR_BAD_FRAME},
    {"nack_with_half_a_code", Reply::data(AT_RSP_NACK, {1, 2}), false, false, AT_ERR_BAD_FRAME},
    {"busy", Reply::frame(busy_frame(100, 40)), true, false, unchanged_error},
    {"data_reply", Reply::frame(data_reply), true, false, unchanged_error},
    {"unknown_code", Reply::data(0x4242, {}), true, false, unchanged_error},
    {"bad_frame_then_ack", Reply{{corrupted(ack_frame()), ack_frame()}, {}, false}, true, true, 0},
    {"bad_frame_then_data", Reply{{corrupted(ack_frame()), data_reply}, {}, false}, true, false,
     AT_ERR_BAD_FRAME},
    {"ack_in_three_batches", Reply{batches_of(ack_frame(), 9), std::chrono::milliseconds(3), false},
     true, true, 0},
    {"nack_byte_by_byte", Reply{batches_of(nack_frame(7), 1), {}, false}, false, false, 7},
};

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Replies, Outcome, ::testing::ValuesIn(outcome_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Transaction, NoWriterCompletesTheFrameButSendsNothing) {
    at_context ctx{}; // never initialised: no write callback
    EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, AT_DEFAULT_TIMEOUT_MS));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_NO_WRITER);
    // The request is fully built before the write callback is looked up, so length and code are
    // set even though nothing can leave.
    EXPECT_EQ(ctx.tx_frame.length, 24u);
    EXPECT_EQ(ctx.tx_frame.code, AT_CMD_GET_WRITER_INFO);
    at_set_error(&ctx, 0);
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_INIT, AT_DEFAULT_TIMEOUT_MS));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_NO_WRITER);
}

TEST_F(WriterTest, WriteFailure) {
    answer_all(Reply::failed_write());
    EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, AT_DEFAULT_TIMEOUT_MS));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_WRITE_FAILED);
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_INIT, AT_DEFAULT_TIMEOUT_MS));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_WRITE_FAILED);
    EXPECT_EQ(writer.request_count(), 2u);
}

TEST_F(WriterTest, SilenceTimesOutAndZeroTimeOutStillWrites) {
    // A timeout of 0 does not skip the write: the request goes out, the callback receives the 0,
    // and the call then fails like any other silent one.
    for (const uint32_t timeout : {0u, 20u}) {
        SCOPED_TRACE(timeout);
        at_set_error(&ctx, unchanged_error);
        EXPECT_FALSE(at_transact(&ctx, AT_CMD_GET_WRITER_INFO, timeout));
        EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
    }
    const auto requests = writer.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].timeout, 0u);
    EXPECT_EQ(requests[0].wire.size(), 24u);
}

TEST_F(WriterTest, ReplyFromBeforeTheRequestIsDropped) {
    // A stale accepted frame (event word FRAME) and a stale partial frame, both left over.
    writer.inject(ack_frame());
    writer.drain();
    ASSERT_EQ(at_get_event(&ctx), AT_EVENT_FRAME);
    // No answer is scripted, so only the leftover acknowledgement could make this succeed.
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_INIT, 20));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);

    // If these six bytes stayed held, the reply's 'K' and 'V' would complete the length field as
    // 24, 0, 'K', 'V', far out of range, and the good reply would be rejected with them.
    writer.inject(Bytes{'K', 'V', 'A', 'T', 24, 0});
    writer.drain();
    answer_all(Reply::ack());
    EXPECT_TRUE(at_command(&ctx, AT_CMD_TARGET_INIT, AT_DEFAULT_TIMEOUT_MS));
    EXPECT_EQ(at_last_error(&ctx), 0u);
}

TEST_F(WriterTest, ShortFrameDoesNotPassForTheEarlierAcknowledgement) {
    answer_all(Reply::ack());
    ASSERT_TRUE(at_command(&ctx, AT_CMD_TARGET_INIT, AT_DEFAULT_TIMEOUT_MS));
    // Magic, length 12 and a valid CRC: no code of its own.
    Bytes short_frame{'K', 'V', 'A', 'T', 12, 0, 0, 0};
    append(short_frame, u32_bytes(at_crc32(short_frame.data(), 8)));
    answer_all(Reply::frame(short_frame));
    // rx_frame still holds the acknowledgement code of the first exchange, so accepting the short
    // frame would look like success. It is rejected, the wait goes on, and the timeout replaces
    // the bad-frame error.
    EXPECT_FALSE(at_command(&ctx, AT_CMD_TARGET_STATUS, 30));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
}

TEST(PortLayer, ClockAdvancesWhileSleeping) {
    const uint32_t start = at_port_clock();
    at_port_sleep(20);
    // The unsigned difference stays right even if the clock wraps past its 32-bit limit during the
    // sleep.
    EXPECT_GE(at_port_clock() - start, 20u);
}

} // namespace
