// The simulator's own request framing and its fault parser, without a line.
#include <gtest/gtest.h>

#include "sim_link.hpp"

namespace kvat_test {
namespace {

using sim::FrameReader;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

// Changes one bit of the last byte, where the checksum ends. The length field stays right, so the
// damage shows only once the whole frame is in.
Bytes bad_crc(Bytes frame) {
    frame.back() ^= 0x01;
    return frame;
}

struct FramingCase {
    const char *name;
    Bytes input;
    size_t frames;  // complete requests found
    size_t dropped; // bytes given up
};

// Everything is fed and asked for at time 0, so no case can pass by letting the 200 ms wait run
// out: the reader has to reject each bad start from the bytes alone.
TEST(FrameReader, FindsRequestsBehindEveryKindOfBadByte) {
    const Bytes info = request(AT_CMD_GET_WRITER_INFO, u32le(0));
    Bytes huge = info;
    // The length field is at offset 4. A frame is at least 20 bytes, so 19 is impossible, and 1064
    // is refused as too long. Either way the eight header bytes are dropped at once, whereas the
    // 1000 in stray_header is accepted and waited for.
    at_put_u32(huge.data() + 4, 1064);
    Bytes tiny = info;
    at_put_u32(tiny.data() + 4, 19);
    const FramingCase cases[] = {
        {"clean", info, 1, 0},
        {"two in one batch", cat({info, info}), 2, 0},
        {"noise before", cat({Bytes{0x00, 0xFF, 'K', 'V', 0x13}, info}), 1, 5},
        {"bad crc before", cat({bad_crc(info), info}), 1, info.size()},
        {"length 1064", cat({Bytes(huge.begin(), huge.begin() + 8), info}), 1, 8},
        {"length 19", cat({Bytes(tiny.begin(), tiny.begin() + 8), info}), 1, 8},
        {"half a magic before", cat({Bytes{'K', 'V'}, info}), 1, 2},
    };
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(c.name);
        FrameReader reader;
        reader.feed(c.input.data(), c.input.size(), 0);
        size_t frames = 0;
        size_t dropped = 0;
        while (true) {
            // One call may drop bytes without returning a frame, so the input is used up only when
            // a call does neither.
            FrameReader::Result r = reader.next(0, 200);
            dropped += r.dropped;
            if (r.frame) {
                EXPECT_EQ(r.frame->code, AT_CMD_GET_WRITER_INFO);
                EXPECT_EQ(r.frame->payload, u32le(0));
                ++frames;
            } else if (r.dropped == 0) {
                break;
            }
        }
        EXPECT_EQ(frames, c.frames);
        EXPECT_EQ(dropped, c.dropped);
        // Nothing may stay behind: frames and dropped bytes together account for the whole input.
        EXPECT_EQ(reader.held(), 0u);
    }
}

// The request is 20 + 8 = 28 bytes, so the first 27 calls must return nothing and drop nothing,
// and the call after byte index 27 returns the frame.
TEST(FrameReader, ByteByByteAcceptsOnTheLastByte) {
    const Bytes frame = request(AT_CMD_READ_TARGET_MEMORY, cat({u32le(0x20000000), u32le(16)}));
    FrameReader reader;
    for (size_t i = 0; i < frame.size(); ++i) {
        reader.feed(&frame[i], 1, 0);
        FrameReader::Result r = reader.next(0, 200);
        EXPECT_EQ(r.dropped, 0u);
        ASSERT_EQ(r.frame.has_value(), i + 1 == frame.size()) << "byte " << i;
    }
}

TEST(FrameReader, TruncatedRequestDoesNotSwallowTheNext) {
    const Bytes cut = request(AT_CMD_SET_WRITER_CONFIG, Bytes(70, 0)); // 90 bytes, 10 arrive
    const Bytes frame = request(AT_CMD_GET_WRITER_CONFIG, u32le(0));
    FrameReader reader;
    reader.feed(cut.data(), 10, 0);
    EXPECT_FALSE(reader.next(50, 200).frame);
    // The deadline is the arrival time of the last byte plus the wait: 0 + 200 here, and 100 + 200
    // once the second request has come in.
    EXPECT_EQ(reader.deadline(200), 200u);
    reader.feed(frame.data(), frame.size(), 100);
    EXPECT_EQ(reader.deadline(200), 300u) << "each byte restarts the wait";
    // 34 bytes held cannot complete a 90-byte frame: wait for the deadline, then resynchronise.
    EXPECT_FALSE(reader.next(250, 200).frame);
    // At 300 the ten bytes of the cut request are given up, and the same call goes on to the 24
    // bytes behind them, which are a whole request.
    FrameReader::Result r = reader.next(300, 200);
    ASSERT_TRUE(r.frame);
    EXPECT_EQ(r.frame->code, AT_CMD_GET_WRITER_CONFIG);
    EXPECT_EQ(r.dropped, 10u);
}

// A header that claims 1000 bytes: whatever follows it is taken for its body.
Bytes stray_header() {
    Bytes h{'K', 'V', 'A', 'T'};
    sim::append_u32(h, 1000);
    return h;
}

// The 50 headers and the request make 400 + 24 bytes, fewer than the 1000 the first header claims,
// so the reader has to wait. All bytes arrived at time 0, so at 200 a single call gives up every
// header. A fresh wait for each one would hold the request for 50 * 200 ms, or ten seconds.
TEST(FrameReader, StrayHeadersCostOneWaitInAll) {
    const Bytes info = request(AT_CMD_GET_WRITER_INFO, u32le(0));
    Bytes input;
    for (int i = 0; i < 50; ++i) {
        input = cat({input, stray_header()});
    }
    input = cat({input, info});
    FrameReader reader;
    reader.feed(input.data(), input.size(), 0);
    EXPECT_FALSE(reader.next(0, 200).frame);
    EXPECT_FALSE(reader.next(199, 200).frame);
    FrameReader::Result r = reader.next(200, 200);
    ASSERT_TRUE(r.frame) << "every header behind the first has waited as long";
    EXPECT_EQ(r.frame->code, AT_CMD_GET_WRITER_INFO);
    EXPECT_EQ(r.dropped, 400u);
}

TEST(FrameReader, DribbleBehindAStrayHeaderHoldsARequestOneWaitAtMost) {
    const Bytes info = request(AT_CMD_GET_WRITER_INFO, u32le(0));
    const Bytes header = stray_header();
    const uint8_t dribble = 0x55;
    FrameReader reader;
    reader.feed(header.data(), header.size(), 0);
    EXPECT_FALSE(reader.next(0, 200).frame);
    reader.feed(info.data(), info.size(), 10);
    EXPECT_FALSE(reader.next(10, 200).frame);
    // The request arrived at 10, so it is due at 10 + 200. The stray byte at 160 would move that
    // to 360 if it counted, and a steady dribble could then hold back a complete request for good.
    EXPECT_EQ(reader.deadline(200), 210u);
    reader.feed(&dribble, 1, 160);
    EXPECT_FALSE(reader.next(160, 200).frame);
    EXPECT_EQ(reader.deadline(200), 210u) << "the byte does not extend the request's wait";
    FrameReader::Result r = reader.next(210, 200);
    ASSERT_TRUE(r.frame);
    EXPECT_EQ(r.frame->code, AT_CMD_GET_WRITER_INFO);
    // Only the eight header bytes are dropped; the dribble byte lies behind the request and is not
    // reached yet.
    EXPECT_EQ(r.dropped, header.size());

    // A request that comes slowly with nothing behind it is waited for byte by byte.
    FrameReader slow;
    for (size_t i = 0; i < info.size(); ++i) {
        slow.feed(&info[i], 1, i * 150);
        // Asked 149 ms after each byte, inside the 200 ms wait. The whole request takes over 3
        // seconds to arrive, so it survives only because each byte restarts the wait.
        r = slow.next(i * 150 + 149, 200);
        EXPECT_EQ(r.dropped, 0u);
        ASSERT_EQ(r.frame.has_value(), i + 1 == info.size()) << "byte " << i;
    }
}

TEST(CommandTable, PayloadSizesAsTheWriterChecksThem) {
    struct Case {
        uint32_t code;
        Bytes payload;
        uint32_t length; // 0: 20 + payload size
        bool ok;
    };
    // Address, size and eight data bytes. With the last byte cut off below, the size field no
    // longer agrees with what follows it.
    Bytes write8 = cat({u32le(0x20000000), u32le(8), Bytes(8, 1)});
    // One byte, two words and the text, whose length is the second word: 1 + 4 + 4 + 2 = 11 bytes.
    // The extra byte added below makes that length wrong.
    Bytes bcast = cat({Bytes{0}, u32le(0), u32le(2), Bytes{'h', 'i'}});
    const Case cases[] = {
        {AT_CMD_GET_WRITER_INFO, u32le(0), 0, true},
        {AT_CMD_GET_WRITER_INFO, Bytes(8, 0), 0, false},
        {AT_CMD_GET_WRITER_INFO, u32le(0), 28, true}, // rounded to 16 by an encrypting host
        {AT_CMD_SET_WRITER_CONFIG, Bytes(70, 0), 0, true},
        {AT_CMD_SET_WRITER_CONFIG, Bytes(70, 0), 92, true},
        {AT_CMD_SET_WRITER_CONFIG, Bytes(69, 0), 0, false},
        {AT_CMD_LOAD_PROJECT_DATA, Bytes(264, 0), 0, true},
        {AT_CMD_LOAD_PROJECT_DATA, Bytes(263, 0), 0, false},
        {AT_CMD_WRITE_TARGET_MEMORY, write8, 0, true},
        {AT_CMD_WRITE_TARGET_MEMORY, Bytes(write8.begin(), write8.end() - 1), 0, false},
        {AT_CMD_WRITE_TARGET_MEMORY, Bytes(4, 0), 0, false},
        {AT_CMD_BROADCAST, bcast, 0, true},
        {AT_CMD_BROADCAST, cat({bcast, Bytes{0}}), 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " payload " << c.payload.size());
        sim::Frame f;
        f.code = c.code;
        f.payload = c.payload;
        f.payload_length = static_cast<uint32_t>(c.payload.size());
        f.length = c.length != 0 ? c.length : 20 + f.payload_length;
        // A padded frame carries more bytes than payload_length says: 4 become 8 in a frame of 28,
        // and 70 become 72 in one of 92. The check has to go by payload_length, since eight real
        // bytes are refused for the same command.
        f.payload.resize(f.length - 20);
        EXPECT_EQ(sim::payload_size_ok(f), c.ok);
    }
    EXPECT_FALSE(sim::is_command(AT_RSP_WRITER_INFO));
    EXPECT_FALSE(sim::is_command(7));
    EXPECT_TRUE(sim::is_command(AT_CMD_BROADCAST));
}

TEST(FaultParser, ReadsEveryKnob) {
    using K = sim::Fault::Kind;
    struct Case {
        const char *text;
        K kind;
        // command is kAnyCommand when the text names none or gives a star, and nth is 0 when it
        // has no @ part. Other omitted numbers take the default of their kind: a plain badcrc
        // delays 20 ms, while badcrc=1:0 delays none.
        uint32_t command, nth, value, code, delay_ms;
    };
    const uint32_t any = sim::kAnyCommand;
    const Case cases[] = {
        {"refuse=104:0x55", K::Refuse, 104, 0, 0x55, 0, 0},
        {"refuse=101@3:7", K::Refuse, 101, 3, 7, 0, 0},
        {"silent=*", K::Silent, any, 0, 0, 0, 0},
        {"hangup=203@2", K::HangUp, 203, 2, 0, 0, 0},
        {"split", K::Split, any, 0, 1, 0, 1},
        {"split=7:3", K::Split, any, 0, 7, 0, 3},
        {"badcrc", K::BadCrc, any, 0, 0, 0, 20},
        {"badcrc=1:0", K::BadCrc, 1, 0, 0, 0, 0},
        {"garbage=3:5:20", K::Garbage, 3, 0, 5, 0, 20},
        {"garbage=*:5:glued", K::Garbage, any, 0, 5, 0, 0},
        {"badcrc=1:glued", K::BadCrc, 1, 0, 0, 0, 0},
        {"short-read", K::ShortRead, any, 0, 100, 0, 0},
        {"short-read=64", K::ShortRead, any, 0, 64, 0, 0},
        {"empty-read", K::EmptyRead, any, 0, 0, 0, 0},
        {"overclaim=8", K::Overclaim, any, 0, 8, 0, 0},
        {"offline-fail", K::OfflineFail, any, 0, 3, sim::kErrOfflineFailed, 0},
        {"offline-fail=2:0x99", K::OfflineFail, any, 0, 2, 0x99, 0},
        {"broadcast-ack", K::BroadcastAck, any, 0, 0, 0, 0},
        {"switch-baud", K::SwitchBaud, any, 0, 0, 0, 0},
        {"noise=4:30", K::Noise, any, 0, 4, 0, 30},
        {"pace=9600", K::Pace, any, 0, 9600, 0, 0},
        {"short-record=1", K::ShortRecord, 1, 0, sim::kOneShort, 0, 0},
        {"short-record=102@2:5", K::ShortRecord, 102, 2, 5, 0, 0},
        {"short-record=*:8", K::ShortRecord, any, 0, 8, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        sim::Fault f = sim::Options::parse_fault(c.text);
        EXPECT_EQ(f.kind, c.kind);
        EXPECT_EQ(f.command, c.command);
        EXPECT_EQ(f.nth, c.nth);
        EXPECT_EQ(f.value, c.value);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.delay_ms, c.delay_ms);
        // badcrc=1:glued and badcrc=1:0 both give a delay of 0, so this flag is what tells them
        // apart.
        EXPECT_EQ(f.glued, std::string(c.text).find("glued") != std::string::npos);
    }
}

// Among these, @0 is refused because nth uses 0 for "not given", and 0x1FFFFFFFF because it does
// not fit 32 bits. The minus sign needs its own check: standard parsers such as strtoul accept it
// and wrap the value.
TEST(FaultParser, RejectsWhatItCannotMean) {
    for (const char *text :
         {"", "refuse", "refuse=104", "refuse=104:x", "refuse=104:1:2", "silent=1@0", "split=0",
          "pace", "pace=0", "short-read=0", "empty-read=1", "bogus", "refuse=0x1FFFFFFFF:1",
          "silent=-1", "badcrc=1:glue", "garbage=1:glued"}) {
        EXPECT_THROW(sim::Options::parse_fault(text), std::invalid_argument) << text;
    }
}

} // namespace
} // namespace kvat_test
