// Each fault knob, switched on by its command-line text, and what the engine sees through the pty.
#include <cstring>
#include <functional>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "sim_link.hpp"

namespace kvat_test {
namespace {

using namespace std::chrono_literals;

// Short enough to keep silence cheap; long enough for a loaded sanitizer build.
constexpr uint32_t kShortTimeout = 300;

// A failed ASSERT leaves only this helper, and needs it to return void; the calling case carries
// on.
void connect(SimLink &link) {
    ASSERT_TRUE(at_target_init(link.ctx()));
    ASSERT_TRUE(at_target_status(link.ctx()));
}

// Gives null when the read fails, since EXPECT does not stop the case. Callers must check before
// they use the block, which is the engine's own and is not copied here.
const at_memory_block *read_block(SimLink &link, uint32_t address = 0x20000000) {
    const at_memory_block *block = nullptr;
    EXPECT_TRUE(at_read_target_memory(link.ctx(), address, 256, &block))
        << std::hex << at_last_error(link.ctx());
    return block;
}

// Data bytes the last reply frame really carried.
uint32_t carried(SimLink &link) {
    // 20 bytes of the frame are header and CRC, and 8 more stand before the data. A full read has
    // a frame of 284 bytes: 284 - 20 - 8 = 256.
    return at_last_frame(link.ctx())->length - 20 - 8;
}

struct FaultCase {
    const char *name;
    // Each entry has the form of a --fault argument, and all of them are active together in one
    // simulator.
    std::vector<const char *> faults;
    // Runs on a link whose simulator already has the faults; it makes its own requests and checks.
    std::function<void(SimLink &)> check;
};

// GoogleTest finds this by its name and argument types and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const FaultCase &c, std::ostream *os) {
    *os << c.name;
}

// Faults that send something before the reply leave a gap so that the engine's reader takes
// the two in separate batches; 100 ms keeps that true on a loaded machine.
const FaultCase kCases[] = {
    {"RefuseEveryRead",
     {"refuse=104:0x55"},
     [](SimLink &link) {
         connect(link);
         const at_memory_block *block = nullptr;
         // Two tries show that a refusal without an @ count is not used up by the first.
         for (int i = 0; i < 2; ++i) {
             EXPECT_FALSE(at_read_target_memory(link.ctx(), 0x20000000, 256, &block));
             EXPECT_EQ(at_last_error(link.ctx()), 0x55u);
         }
     }},
    {"RefuseOnlyTheSecondRead",
     {"refuse=104@2:0xDEADBEEF"},
     [](SimLink &link) {
         connect(link);
         // The @2 counts reads: this first one passes, the second is refused, and the third at the
         // end passes again.
         read_block(link);
         const at_memory_block *block = nullptr;
         EXPECT_FALSE(at_read_target_memory(link.ctx(), 0x20000000, 256, &block));
         EXPECT_EQ(at_last_error(link.ctx()), 0xDEADBEEFu);
         read_block(link);
     }},
    {"RefusedCommandHasNoEffect",
     {"refuse=5:7"},
     [](SimLink &link) {
         at_writer_config cfg = engine_config(sim::Options().config);
         // Only this field differs from the simulator's defaults, so a write that took effect in
         // spite of the refusal would show as 1 below.
         cfg.limit_number = 1;
         EXPECT_FALSE(at_set_writer_config(link.ctx(), &cfg));
         EXPECT_EQ(at_last_error(link.ctx()), 7u);
         // Read from the simulator's own state and not through the line, so the check does not
         // depend on another command.
         EXPECT_EQ(int32_t{link.sim().config().limit_number}, 5000);
     }},
    {"SilentOnWriterInfo",
     {"silent=1"},
     [](SimLink &link) {
         // The raw call takes a timeout, which limits the wait for a reply that will not come to
         // 300 ms.
         EXPECT_FALSE(at_transact(link.ctx(), AT_CMD_GET_WRITER_INFO, kShortTimeout));
         EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_TIMEOUT);
         at_writer_config cfg{};
         EXPECT_TRUE(at_get_writer_config(link.ctx(), &cfg)) << "other commands answered";
         // The silent command is in the list too: it was received and recorded, and only its
         // answer was held back.
         EXPECT_EQ(link.sim().request_codes(), (std::vector<uint32_t>{1, 3}));
     }},
    {"HangUpAtReadConfig",
     {"hangup=3"},
     [](SimLink &link) {
         at_writer_info info{};
         EXPECT_TRUE(at_get_writer_info(link.ctx(), &info));
         EXPECT_FALSE(at_transact(link.ctx(), AT_CMD_GET_WRITER_CONFIG, kShortTimeout));
         // The request still went out before the line closed, so what the engine misses is the
         // reply. The next call cannot even write and reports a different error.
         EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_TIMEOUT);
         // The hang-up happens on the simulator's side in its own time, so it is waited for.
         EXPECT_TRUE(SimLink::eventually([&] { return link.hung_up(); }));
         EXPECT_FALSE(link.sim().serving());
         EXPECT_FALSE(at_get_writer_info(link.ctx(), &info));
         EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_WRITE_FAILED) << "the line is gone";
     }},
    {"SplitByteByByte",
     {"split=1:0"},
     [](SimLink &link) {
         at_writer_info info{};
         // The 84-byte reply comes in 84 pieces; success with error 0 means that the engine put
         // them together without rejecting a frame.
         ASSERT_TRUE(at_get_writer_info(link.ctx(), &info));
         EXPECT_STREQ(info.type, sim::Options().writer_info.type);
         EXPECT_EQ(at_last_error(link.ctx()), 0u);
     }},
    {"SplitInDelayedPieces",
     {"split=7:2"},
     [](SimLink &link) {
         connect(link);
         const at_memory_block *block = read_block(link);
         ASSERT_NE(block, nullptr);
         EXPECT_EQ(block->size, 256u);
         // The last byte, at 0x20000000 + 255, is checked because it rides in the final piece: 284
         // bytes in sevens make 40 full pieces and one of 4.
         EXPECT_EQ(block->data[255], sim::default_memory(0x200000FF));
     }},
    {"BadCrcBeforeTheReply",
     {"badcrc=1:100"},
     [](SimLink &link) {
         at_writer_info info{};
         EXPECT_TRUE(at_get_writer_info(link.ctx(), &info));
         // A data reply leaves the error of the rejected copy in place.
         EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_BAD_FRAME);
     }},
    {"GarbageBeforeTheReply",
     {"garbage=*:8:100"},
     [](SimLink &link) {
         // The * puts junk before the answer to every command, so both this acknowledgement and
         // the data reply below have to get past it.
         EXPECT_TRUE(at_target_init(link.ctx()));
         EXPECT_EQ(at_last_error(link.ctx()), 0u) << "an acknowledgement clears it";
         at_writer_info info{};
         EXPECT_TRUE(at_get_writer_info(link.ctx(), &info));
         EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_BAD_FRAME);
     }},
    {"ShortMemoryReplies",
     {"short-read=100"},
     [](SimLink &link) {
         connect(link);
         const at_memory_block *block = read_block(link, 0x20000100);
         ASSERT_NE(block, nullptr);
         // 256 bytes were asked for. The size field and the bytes carried agree on 100, so the
         // reply is short but consistent.
         EXPECT_EQ(block->size, 100u);
         EXPECT_EQ(carried(link), 100u);
         EXPECT_EQ(block->data[99], sim::default_memory(0x20000100 + 99));
     }},
    {"EmptyMemoryReplies",
     {"empty-read"},
     [](SimLink &link) {
         connect(link);
         const at_memory_block *block = read_block(link);
         // An empty reply counts as a successful read with a block, so a caller has to look at
         // size and not only at the pointer.
         ASSERT_NE(block, nullptr);
         EXPECT_EQ(block->size, 0u);
         EXPECT_EQ(carried(link), 0u);
     }},
    {"MemoryReplyClaimsMore",
     {"overclaim=256"},
     [](SimLink &link) {
         connect(link);
         const at_memory_block *block = read_block(link);
         ASSERT_NE(block, nullptr);
         // The size field says 256 + 256 = 512 while the frame carries 256. block->size is thus
         // the writer's claim, and carried() gives the real count.
         EXPECT_EQ(block->size, 512u);
         EXPECT_EQ(carried(link), 256u);
     }},
    {"OfflineFailsAfterProgress",
     {"offline-fail=2:0x99"},
     [](SimLink &link) {
         const uint8_t image[4] = {1, 2, 3, 4};
         ASSERT_TRUE(at_load_project(link.ctx(), "x", image, 4, nullptr));
         ASSERT_TRUE(at_start_offline(link.ctx()));
         at_offline_status st{};
         // The 2 in the fault is the number of queries answered as running; the third reports the
         // failure.
         for (int i = 0; i < 2; ++i) {
             ASSERT_TRUE(at_query_offline(link.ctx(), &st));
             EXPECT_EQ(st.state, AT_OFFLINE_RUNNING);
         }
         // The query itself succeeds: the failure is in the state, and its code in the last error.
         ASSERT_TRUE(at_query_offline(link.ctx(), &st));
         EXPECT_EQ(st.state, AT_OFFLINE_FAILED);
         EXPECT_EQ(at_last_error(link.ctx()), 0x99u);
         ASSERT_TRUE(at_query_offline(link.ctx(), &st));
         EXPECT_EQ(st.state, AT_OFFLINE_DONE) << "nothing runs after the failure";
     }},
    {"BroadcastAcknowledged",
     {"broadcast-ack"},
     [](SimLink &link) {
         // False comes with error 0 here, so the return value and at_last_error have to be read
         // separately.
         EXPECT_FALSE(at_broadcast(link.ctx(), "hi", 2, 0));
         EXPECT_EQ(at_last_error(link.ctx()), 0u);
     }},
    {"DeafAfterBaudChange",
     {"switch-baud"},
     [](SimLink &link) {
         // The change itself is acknowledged, and only the commands after it go unanswered.
         EXPECT_TRUE(at_set_baudrate(link.ctx(), 115200));
         EXPECT_FALSE(at_transact(link.ctx(), AT_CMD_TARGET_INIT, kShortTimeout));
         EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_TIMEOUT);
         // 48 bytes are two requests of 24, yet only the first is recorded as a command.
         EXPECT_EQ(link.sim().bytes_received(), 48u) << "the bytes still arrive";
         EXPECT_EQ(link.sim().request_codes(), std::vector<uint32_t>{AT_CMD_SET_BAUDRATE});
     }},
    {"NoiseAfterEachOpen",
     {"noise=16"},
     [](SimLink &link) {
         // No request has been sent yet, so these 16 bytes can only be the noise.
         EXPECT_TRUE(SimLink::eventually([&] { return link.received().size() == 16; }));
         EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_BAD_FRAME) << "the engine saw the noise";
         at_writer_info info{};
         EXPECT_TRUE(at_get_writer_info(link.ctx(), &info));
         link.close();
         link.open();
         // The record of received bytes runs on across the reopening: 16 of noise, the 84-byte
         // reply, then 16 of new noise, 116 in all.
         EXPECT_TRUE(SimLink::eventually([&] { return link.received().size() == 16 + 84 + 16; }));
     }},
    {"PacedAt9600Baud",
     {"pace=9600"},
     [](SimLink &link) {
         connect(link);
         // The clock starts after connect, so only the memory read is timed.
         auto start = std::chrono::steady_clock::now();
         ASSERT_NE(read_block(link), nullptr);
         // 28 request and 284 reply bytes of 10 bits each cannot pass in less than 325 ms.
         EXPECT_GE(std::chrono::steady_clock::now() - start, 320ms);
     }},
    // Six junk bytes in pieces of three: however the reader batches them, the engine drops them
    // whole (eight would leave two behind to spoil the reply).
    {"FaultsCombine",
     {"split=3:0", "badcrc=1:100", "refuse=3:0x42", "garbage=3:6:100"},
     [](SimLink &link) {
         at_writer_info info{};
         EXPECT_TRUE(at_get_writer_info(link.ctx(), &info));
         // The copy with the bad CRC came before the good reply, and its error stays.
         EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_BAD_FRAME);
         at_writer_config cfg{};
         EXPECT_FALSE(at_get_writer_config(link.ctx(), &cfg));
         // Command 3 gets junk and then the refusal; the refusal's code replaces the error left by
         // the junk.
         EXPECT_EQ(at_last_error(link.ctx()), 0x42u);
     }},
};

// Over a socket that keeps each write a message of its own, the writes show as they were made.
TEST(FaultWrites, GluedFaultsShareTheReplysWriteOthersComeApart) {
    const Bytes info = request(AT_CMD_GET_WRITER_INFO, u32le(0));
    struct Case {
        const char *fault;
        std::vector<size_t> writes; // sizes of the messages received
    };
    // 84 is the whole writer info reply. Glued, 8 junk bytes and the reply make one message of 92;
    // with a gap of 0 they are still two writes, and so two messages.
    const Case cases[] = {
        {"garbage=1:8:glued", {8 + 84}},
        {"badcrc=1:glued", {84 + 84}},
        {"garbage=1:8:0", {8, 84}},
        {"badcrc=1:0", {84, 84}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, pair), 0);
        sim::Options options;
        options.add_fault(c.fault);
        sim::WriterSim writer(options);
        // Given a descriptor, the simulator serves that one. The test keeps the other end and
        // closes only that.
        writer.start(pair[0]);
        ASSERT_EQ(::write(pair[1], info.data(), info.size()), static_cast<ssize_t>(info.size()));
        std::vector<size_t> writes;
        Bytes all;
        // Stops at the expected number of messages; if fewer come, the poll below ends the test
        // after 5 seconds.
        while (writes.size() < c.writes.size()) {
            pollfd p{pair[1], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 5000), 1);
            // Must hold the largest message, here 84 + 84 = 168 bytes, because this socket type
            // drops whatever does not fit in one read.
            uint8_t message[512];
            ssize_t n = ::read(pair[1], message, sizeof message);
            ASSERT_GT(n, 0);
            writes.push_back(static_cast<size_t>(n));
            all.insert(all.end(), message, message + n);
        }
        EXPECT_EQ(writes, c.writes);
        ASSERT_GE(all.size(), 84u);
        // The last 84 bytes are the reply, with its code at offset 8. After a glued bad copy that
        // is byte 168 - 84 + 8 = 92.
        EXPECT_EQ(at_get_u32(all.data() + all.size() - 84 + 8), AT_RSP_WRITER_INFO)
            << "the reply comes last";
        ::close(pair[1]);
        writer.stop();
    }
}

TEST(FaultWrites, ShortRecordsAreWellFormedFramesWithFewerBytes) {
    struct Case {
        const char *fault;
        uint32_t command;
        std::vector<uint32_t> sizes; // payload sizes of two answers in a row
    };
    // Without a size the record loses one byte, 64 becoming 63; with one, exactly that many are
    // sent. The @2 row leaves the first answer whole, and the last row shows that a fault on
    // command 1 does not touch command 3.
    const Case cases[] = {
        {"short-record=1", AT_CMD_GET_WRITER_INFO, {63, 63}},
        {"short-record=3:10", AT_CMD_GET_WRITER_CONFIG, {10, 10}},
        {"short-record=102", AT_CMD_GET_TARGET_ID, {16, 16}},
        {"short-record=200:0", AT_CMD_GET_PROJECT_INFO, {0, 0}},
        {"short-record=*:8", AT_CMD_GET_PROJECT_INFO, {8, 8}},
        {"short-record=1@2", AT_CMD_GET_WRITER_INFO, {64, 63}},
        {"short-record=1", AT_CMD_GET_WRITER_CONFIG, {70, 70}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fault);
        sim::Options options;
        // The queries go out with no target init before them, so the need for a target is switched
        // off.
        options.target_required = false;
        options.add_fault(c.fault);
        sim::WriterSim writer(options);
        writer.start();
        const int fd = open_slave(writer.slave_path());
        for (uint32_t size : c.sizes) {
            const Bytes reply = talk(fd, request(c.command, u32le(0)));
            // A payload of 10 makes a frame of 30: 16 header bytes, the payload and a 4-byte CRC.
            ASSERT_EQ(reply.size(), 20u + size);
            // The total length at offset 4, the payload length at 12 and the CRC must all fit the
            // shortened payload. With size 0 the CRC covers the 16 header bytes and follows
            // directly after them.
            EXPECT_EQ(at_get_u32(reply.data() + 4), 20u + size);
            EXPECT_EQ(at_get_u32(reply.data() + 12), size);
            EXPECT_EQ(at_crc32(reply.data(), static_cast<int32_t>(16 + size)),
                      at_get_u32(reply.data() + 16 + size));
        }
        ::close(fd);
    }
}

// Holds no state: each case builds its own simulator and link, so no fault carries over to the
// next.
class FaultKnob : public testing::TestWithParam<FaultCase> {};

TEST_P(FaultKnob, WhatTheEngineSees) {
    sim::Options options;
    for (const char *text : GetParam().faults) {
        // The faults must be in the options before the link is built from them.
        options.add_fault(text);
    }
    SimLink link(options);
    // An ASSERT that fails in the case's function returns only from that function; the link is
    // then destroyed here as usual.
    GetParam().check(link);
}

INSTANTIATE_TEST_SUITE_P(Sim, FaultKnob, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and wants them unique, which binds the name of every entry in
                             // kCases.
                             return std::string(info.param.name);
                         });

} // namespace
} // namespace kvat_test
