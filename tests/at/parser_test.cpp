// The receive side driven from the test's own thread, one at_input batch at a time.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "at_engine.h"
#include "operation_table.hpp"

namespace {

using kvat_test::Bytes;
using kvat_test::make_frame;

// Planted as the last error before a parse, so a test can tell "left alone" from "set to 0": an
// accepted frame must leave this value standing.
constexpr uint32_t sentinel = 0xDEADBEEF;

// at_init refuses a null write callback, so the receive tests pass this one, although they send
// nothing.
bool no_write(const at_frame *, uint32_t) {
    return true;
}

// Every event raised, with the event word as the callback saw it.
struct Raised {
    // The event handed to the callback is kept beside the word at_get_event returned at that
    // moment. Comparing the two shows that the word is already updated when the callback runs.
    int32_t event;
    int32_t word;
};
// Global because the callback gets only the context and the event. It outlives each test, so SetUp
// empties it, and tests that loop over cases empty it again before each pass.
std::vector<Raised> raised;

void record_event(at_context *ctx, int32_t event) {
    raised.push_back({event, at_get_event(ctx)});
}

// Drops the word so that a whole sequence of events can be compared with one list, which checks
// count and order together.
std::vector<int32_t> events() {
    std::vector<int32_t> values;
    for (const Raised &r : raised) {
        values.push_back(r.event);
    }
    return values;
}

class ParserTest : public ::testing::Test {
protected:
    void SetUp() override {
        raised.clear();
        // Must come before the sentinel is planted: at_init zeroes the context, its last error
        // included.
        ASSERT_TRUE(at_init(&ctx, 0, no_write, record_event));
        at_set_error(&ctx, sentinel);
    }

    // Passes on at_input's verdict: true only if this call accepted a frame. False covers both
    // "rejected" and "not enough bytes yet", so callers look at the events to tell them apart.
    bool feed(const Bytes &bytes) {
        return at_input(&ctx, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }
    bool feed_byte(uint8_t byte) { return at_input(&ctx, &byte, 1); }

    // rx_frame holds the frame's first length - 4 bytes and its trailer.
    void expect_received(const Bytes &frame) {
        // A frame is 16 header bytes, the payload and a 4-byte CRC, so 20 is the least. The check
        // also keeps the size - 4 below from wrapping around.
        ASSERT_GE(frame.size(), 20u);
        EXPECT_EQ(std::memcmp(&ctx.rx_frame, frame.data(), frame.size() - 4), 0);
        uint32_t trailer;
        std::memcpy(&trailer, frame.data() + frame.size() - 4, 4);
        // The trailer is compared on its own because the crc field does not follow a short payload
        // directly. In a 24-byte frame the CRC sits at offset 20, which is still payload space in
        // rx_frame.
        EXPECT_EQ(ctx.rx_frame.crc, trailer);
    }

    // Expects exactly one error event since raised was last emptied, and nothing held afterwards.
    // It fits only the default mode; with AT_OPT_RESYNC bytes may stay held after a rejection.
    void expect_rejected() {
        EXPECT_EQ(events(), std::vector<int32_t>{AT_EVENT_ERROR});
        EXPECT_EQ(at_get_event(&ctx), AT_EVENT_ERROR);
        EXPECT_EQ(at_last_error(&ctx), AT_ERR_BAD_FRAME);
        EXPECT_EQ(ctx.rx_count, 0u);
    }

    at_context ctx{};
};

// Builds just the first 8 bytes of a frame, the magic and the length. That is all the parser needs
// to judge the length, so no body has to follow.
Bytes with_length_field(uint32_t length) {
    Bytes bytes{'K', 'V', 'A', 'T'};
    kvat_test::append(bytes, kvat_test::u32_bytes(length));
    return bytes;
}

TEST_F(ParserTest, FrameOneBytePerCallIsAcceptedByItsLastByte) {
    for (const uint8_t encrypt : {0, 1}) {
        SCOPED_TRACE(encrypt ? "encrypted" : "plain");
        // Starting over empties the buffer. Otherwise the frame accepted in the first pass would
        // still be at its front and be accepted again by the first byte of the second pass.
        ASSERT_TRUE(at_init(&ctx, encrypt, no_write, record_event));
        at_set_error(&ctx, sentinel);
        raised.clear();
        const Bytes frame = make_frame(AT_RSP_WRITER_INFO, kvat_test::pattern(64));
        // Stops one byte short: of the 84 bytes (64 of payload plus 20), 83 must give no verdict
        // and raise no event.
        for (size_t i = 0; i + 1 < frame.size(); ++i) {
            ASSERT_FALSE(feed_byte(frame[i])) << "byte " << i;
        }
        EXPECT_TRUE(raised.empty());
        EXPECT_TRUE(feed_byte(frame.back()));
        EXPECT_EQ(events(), std::vector<int32_t>{AT_EVENT_FRAME});
        EXPECT_EQ(raised[0].word, AT_EVENT_FRAME);
        EXPECT_EQ(at_last_error(&ctx), sentinel);
        // The same bytes are expected with encrypt 0 and 1, so that setting must not alter what is
        // received.
        expect_received(frame);
        EXPECT_EQ(at_last_frame(&ctx), &ctx.rx_frame);
    }
}

TEST_F(ParserTest, WrongMagicIsRejectedOnlyAtTheFourthByte) {
    Bytes frame = make_frame(AT_RSP_ACK, kvat_test::u32_bytes(0));
    // The very first byte is already wrong, yet the parser decides nothing until it holds all four
    // bytes of the magic.
    frame[0] = 'X';
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_FALSE(feed_byte(frame[i]));
    }
    EXPECT_TRUE(raised.empty());
    EXPECT_EQ(at_last_error(&ctx), sentinel);
    EXPECT_FALSE(feed_byte(frame[3]));
    expect_rejected();
    EXPECT_EQ(raised[0].word, AT_EVENT_ERROR);
}

// An accepted frame stays at the front of the buffer, and each at_input call parses from there.
// New bytes pile up behind it, here 24 + 5 = 29 and then 32, and every call reports the same frame
// again until at_clear_rx.
TEST_F(ParserTest, BytesBehindAnAcceptedFrameMakeItAcceptedAgain) {
    const Bytes frame = make_frame(AT_RSP_ACK, kvat_test::u32_bytes(0));
    Bytes batch = frame;
    kvat_test::append(batch, {1, 2, 3, 4, 5});
    EXPECT_TRUE(feed(batch));
    expect_received(frame);
    EXPECT_EQ(ctx.rx_count, frame.size() + 5);

    EXPECT_TRUE(feed({9, 9, 9}));
    EXPECT_TRUE(at_input(&ctx, batch.data(), 0)); // an empty batch still parses
    EXPECT_EQ(events(), (std::vector<int32_t>{AT_EVENT_FRAME, AT_EVENT_FRAME, AT_EVENT_FRAME}));
    EXPECT_EQ(ctx.rx_count, frame.size() + 8);
    expect_received(frame);
}

// The parse stops at the first accepted frame, so the 24 bytes of the second one merely stay held
// behind the 84 of the first. Even a further call finds only the first.
TEST_F(ParserTest, SecondFrameOfABatchIsNeverTaken) {
    const Bytes first = make_frame(AT_RSP_WRITER_INFO, kvat_test::pattern(64, 1));
    const Bytes second = make_frame(AT_RSP_NACK, kvat_test::u32_bytes(77));
    Bytes batch = first;
    kvat_test::append(batch, second);
    EXPECT_TRUE(feed(batch));
    EXPECT_TRUE(at_input(&ctx, batch.data(), 0));
    expect_received(first);
    EXPECT_EQ(events(), (std::vector<int32_t>{AT_EVENT_FRAME, AT_EVENT_FRAME}));
}

TEST_F(ParserTest, JunkBeforeAFrameDropsTheWholeBatch) {
    const Bytes frame = make_frame(AT_RSP_ACK, kvat_test::u32_bytes(0));
    // The first four held bytes are 0x00, 0x55, 'K', 'V', which is no magic. Without AT_OPT_RESYNC
    // everything held goes, the intact frame behind the junk included.
    Bytes batch{0x00, 0x55};
    kvat_test::append(batch, frame);
    EXPECT_FALSE(feed(batch));
    expect_rejected();
    // SetUp left rx_frame zeroed, so a length of 0 shows that the rejected batch was not copied
    // into it.
    EXPECT_EQ(ctx.rx_frame.length, 0u);

    // No resynchronisation is needed: the next byte starts a new frame.
    raised.clear();
    EXPECT_TRUE(feed(frame));
    EXPECT_EQ(events(), std::vector<int32_t>{AT_EVENT_FRAME});
}

TEST_F(ParserTest, LengthOutOfRangeIsRejectedAtTheEighthByte) {
    // Below 20 a frame has no room for its header and CRC; 1064 and more do not fit.
    for (const uint32_t length : {0u, 3u, 4u, 12u, 16u, 19u, 1064u, 1065u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        raised.clear();
        const Bytes header = with_length_field(length);
        // Seven bytes hold the magic but only three of the four length bytes, so no verdict may
        // fall yet. Each pass can start without at_clear_rx because the rejection before it left
        // nothing held.
        EXPECT_FALSE(at_input(&ctx, header.data(), 7));
        EXPECT_TRUE(raised.empty());
        EXPECT_FALSE(feed_byte(header[7]));
        expect_rejected();
    }
}

TEST_F(ParserTest, ShortestAndLongestFramesAreAccepted) {
    // 1043 payload bytes plus 20 make 1063, the largest length the parser takes.
    const Bytes longest = make_frame(AT_RSP_TARGET_MEMORY, kvat_test::pattern(1043, 5));
    ASSERT_EQ(longest.size(), 1063u);
    EXPECT_TRUE(feed(longest));
    expect_received(longest);

    // Without this the long frame would still lead the buffer and be accepted in place of the
    // short one.
    at_clear_rx(&ctx);
    const Bytes shortest = make_frame(AT_RSP_ACK, {});
    ASSERT_EQ(shortest.size(), 20u);
    EXPECT_TRUE(feed(shortest));
    expect_received(shortest);
    // Only the first length - 4 bytes are copied: the longer frame's payload stays behind them.
    EXPECT_EQ(std::memcmp(ctx.rx_frame.payload, longest.data() + 16, 1043), 0);
}

TEST_F(ParserTest, ShortFrameWithValidCrcIsRejected) {
    // A 12-byte frame carries no code; accepting it would leave rx_frame.code from before.
    Bytes frame = with_length_field(12);
    // The CRC covers everything before the trailer, here 8 bytes. With a correct CRC, the length
    // is the only ground left for rejecting the frame.
    kvat_test::append(frame, kvat_test::u32_bytes(at_crc32(frame.data(), 8)));
    EXPECT_FALSE(feed(frame));
    expect_rejected();
}

TEST_F(ParserTest, WrongCrcIsRejectedOnlyWhenTheFrameIsComplete) {
    const Bytes good = make_frame(AT_RSP_WRITER_CONFIG, kvat_test::pattern(70));
    // One flipped bit each in the trailer (byte 89 of 90), the payload (byte 20) and the header
    // behind the length field (byte 9). Bytes 0 to 7 are left out: a wrong magic or length could
    // be rejected early or change where the frame ends.
    for (const size_t corrupt : {good.size() - 1, size_t{20}, size_t{9}}) {
        SCOPED_TRACE(corrupt);
        raised.clear();
        Bytes frame = good;
        frame[corrupt] ^= 0x01;
        EXPECT_FALSE(at_input(&ctx, frame.data(), static_cast<uint32_t>(frame.size() - 1)));
        EXPECT_TRUE(raised.empty());
        EXPECT_FALSE(feed_byte(frame.back()));
        expect_rejected();
    }
}

TEST_F(ParserTest, OverflowStartsTheBufferOverAndParsesOnlyTheLatestBytes) {
    const Bytes frame = make_frame(AT_RSP_ACK, kvat_test::u32_bytes(0));
    // Whole multiples of the buffer size make the restart fall exactly on the frame's first byte.
    // The junk raises no error event, because parsing waits until the whole batch has been stored.
    for (const size_t junk : {size_t{AT_FRAME_MAX}, size_t{2 * AT_FRAME_MAX}}) {
        SCOPED_TRACE(junk);
        raised.clear();
        at_clear_rx(&ctx);
        Bytes batch(junk, 0xEE);
        kvat_test::append(batch, frame);
        EXPECT_TRUE(feed(batch));
        EXPECT_EQ(events(), std::vector<int32_t>{AT_EVENT_FRAME});
        EXPECT_EQ(ctx.rx_count, frame.size());
    }

    // Three bytes after a restart decide nothing, whatever came before them.
    raised.clear();
    at_clear_rx(&ctx);
    Bytes batch(AT_FRAME_MAX, 0xEE);
    kvat_test::append(batch, {1, 2, 3});
    EXPECT_FALSE(feed(batch));
    EXPECT_TRUE(raised.empty());
    EXPECT_EQ(ctx.rx_count, 3u);

    // The restart also counts bytes held from earlier calls.
    at_clear_rx(&ctx);
    // Announces 1063 bytes but delivers 1000, so the parser keeps waiting. The filler below brings
    // the count to exactly AT_FRAME_MAX, and the reply behind it then starts at the front of the
    // buffer.
    Bytes partial = with_length_field(1063);
    partial.resize(1000, 0x11);
    EXPECT_FALSE(feed(partial));
    Bytes rest(AT_FRAME_MAX - 1000, 0x22);
    kvat_test::append(rest, frame);
    EXPECT_TRUE(feed(rest));
    expect_received(frame);
}

// Resynchronising: each rejected piece still costs a bad-frame event, but the parse goes on from
// the next magic among the held bytes within the same call.
struct ResyncCase {
    // The last entry of events also says what the call must return: true if it is AT_EVENT_FRAME,
    // otherwise false.
    const char *name;
    Bytes batch;
    std::vector<int32_t> events;
    uint32_t held; // bytes held after the call
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        kvat_test::append(all, part);
    }
    return all;
}

TEST_F(ParserTest, ResyncFindsTheNextMagicAmongTheHeldBytes) {
    const Bytes reply = make_frame(AT_RSP_WRITER_INFO, kvat_test::pattern(64, 3));
    // Reply and bad copy share code and size but not payload, so expect_received would notice if
    // the wrong one had been taken.
    Bytes bad_copy = make_frame(AT_RSP_WRITER_INFO, kvat_test::pattern(64, 9));
    bad_copy.back() ^= 0x80;
    const auto held = [](const Bytes &b) { return static_cast<uint32_t>(b.size()); };
    const ResyncCase cases[] = {
        {"junk_then_reply",
         concat({{0x00, 'K', 0x55}, reply}),
         {AT_EVENT_ERROR, AT_EVENT_FRAME},
         held(reply)},
        {"bad_crc_copy_then_reply",
         concat({bad_copy, reply}),
         {AT_EVENT_ERROR, AT_EVENT_FRAME},
         held(reply)},
        {"bad_length_then_reply",
         concat({with_length_field(5), reply}),
         {AT_EVENT_ERROR, AT_EVENT_FRAME},
         held(reply)},
        // A piece of a magic inside the held bytes is no magic: it goes with the junk.
        {"broken_magic_then_reply",
         concat({{'K', 'V', 'A', 'X', 'x', 'K', 'V'}, reply}),
         {AT_EVENT_ERROR, AT_EVENT_FRAME},
         held(reply)},
        {"two_bad_frames_then_reply",
         concat({bad_copy, with_length_field(5), reply}),
         {AT_EVENT_ERROR, AT_EVENT_ERROR, AT_EVENT_FRAME},
         held(reply)},
        {"junk_only", {1, 2, 'K', 'V', 'x', 4, 5, 6}, {AT_EVENT_ERROR}, 0},
        {"partial_magic_at_the_end", {'z', 'z', 'K', 'V', 'A'}, {AT_EVENT_ERROR}, 3},
    };
    for (const ResyncCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(at_init(&ctx, 0, no_write, record_event));
        // Set after at_init, which clears the options along with the rest of the context.
        ctx.options = AT_OPT_RESYNC;
        at_set_error(&ctx, sentinel);
        raised.clear();
        const bool accepted = c.events.back() == AT_EVENT_FRAME;
        EXPECT_EQ(feed(c.batch), accepted);
        EXPECT_EQ(events(), c.events);
        // Holds even where a reply was accepted in the end: accepting a frame does not wipe the
        // error left by the piece rejected before it.
        EXPECT_EQ(at_last_error(&ctx), AT_ERR_BAD_FRAME);
        ASSERT_EQ(ctx.rx_count, c.held);
        // What stays held is the tail of the batch, moved to the front of the buffer.
        EXPECT_EQ(std::memcmp(ctx.rx_buffer, c.batch.data() + c.batch.size() - c.held, c.held), 0);
        if (accepted) {
            expect_received(reply);
        }
    }

    // The piece of a magic kept at the end starts the frame that follows.
    raised.clear();
    // Depends on "partial_magic_at_the_end" being the last case: its 'K', 'V', 'A' are still held,
    // so the reply is fed from its fourth byte on. A case added after it would break this step.
    EXPECT_TRUE(feed(Bytes(reply.begin() + 3, reply.end())));
    EXPECT_EQ(events(), std::vector<int32_t>{AT_EVENT_FRAME});
    expect_received(reply);
}

TEST_F(ParserTest, InitClearsTheContextButItsSettings) {
    // Filled with a non-zero pattern so that any byte at_init fails to clear shows up.
    std::memset(static_cast<void *>(&ctx), 0xA5, sizeof ctx);
    ASSERT_TRUE(at_init(&ctx, 1, no_write, record_event));

    at_context expected;
    // The comparison covers raw bytes, padding included, so the expected context is zeroed with
    // memset and not by an initialiser.
    std::memset(static_cast<void *>(&expected), 0, sizeof expected);
    expected.encrypt = 1;
    expected.write_fn = no_write;
    expected.event_fn = record_event;
    // The magic of the request frame is written once, at initialisation, and is part of the
    // expected state.
    std::memcpy(expected.tx_frame.magic, "KVAT", 4);
    EXPECT_EQ(std::memcmp(&ctx, &expected, sizeof ctx), 0);
}

TEST_F(ParserTest, NullArgumentsChangeNothing) {
    std::memset(static_cast<void *>(&ctx), 0xA5, sizeof ctx);
    // A byte copy of the patterned context: a refused at_init must return before it touches
    // anything.
    Bytes before(sizeof ctx);
    std::memcpy(before.data(), &ctx, sizeof ctx);
    EXPECT_FALSE(at_init(&ctx, 0, nullptr, record_event));
    EXPECT_FALSE(at_init(nullptr, 0, no_write, nullptr));
    EXPECT_EQ(std::memcmp(&ctx, before.data(), sizeof ctx), 0);

    ASSERT_TRUE(at_init(&ctx, 0, no_write, record_event));
    const Bytes frame = make_frame(AT_RSP_ACK, kvat_test::u32_bytes(0));
    ASSERT_TRUE(feed(frame));
    // A parse would accept the held frame again; a null batch must not run one.
    EXPECT_FALSE(at_input(&ctx, nullptr, 0));
    EXPECT_FALSE(at_input(&ctx, nullptr, 4));
    EXPECT_FALSE(at_input(nullptr, frame.data(), 4));
    EXPECT_EQ(events(), std::vector<int32_t>{AT_EVENT_FRAME});
    EXPECT_EQ(ctx.rx_count, frame.size());

    // Without a context the getters answer with "no error" and "no frame".
    EXPECT_EQ(at_last_error(nullptr), 0u);
    EXPECT_EQ(at_last_frame(nullptr), nullptr);
}

} // namespace
