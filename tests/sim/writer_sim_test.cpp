// The simulated writer driven through its pty by the real engine: every command answered soundly,
// and requests validated on the writer's side.
#include <cstring>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sim_link.hpp"

namespace kvat_test {
namespace {

using sim::Options;

// One status poll is enough because the default options set no refusals. A failed ASSERT leaves
// only this helper, and the calling test goes on with the failure recorded.
void connect(SimLink &link) {
    ASSERT_TRUE(at_target_init(link.ctx()));
    ASSERT_TRUE(at_target_status(link.ctx())) << at_last_error(link.ctx());
}

Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        // i * 7 alone repeats every 256 bytes, which would hide swapped or repeated chunks. The
        // last term shifts each block by one: with seed 3, byte 0 is 3 and byte 256 is 4.
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return b;
}

// What the simulated target holds where nothing was written or erased. It depends on the address
// alone, so any range can be checked without reading it first.
Bytes model_memory(uint32_t address, uint32_t size) {
    Bytes b(size);
    for (uint32_t i = 0; i < size; ++i) {
        b[i] = sim::default_memory(address + i);
    }
    return b;
}

Bytes block_data(const at_memory_block *block) {
    return Bytes(block->data, block->data + block->size);
}

TEST(WriterSim, WriterInfoAndConfigurationRoundTrip) {
    SimLink link;
    const Options defaults;
    at_writer_info info{};
    ASSERT_TRUE(at_get_writer_info(link.ctx(), &info));
    // Comparing raw bytes covers every field at once, and also checks that the engine's record has
    // exactly the wire layout.
    EXPECT_EQ(bytes_of(info), sim::encode(defaults.writer_info));

    at_writer_config cfg{};
    ASSERT_TRUE(at_get_writer_config(link.ctx(), &cfg));
    EXPECT_EQ(bytes_of(cfg), sim::encode(defaults.config));
    std::memcpy(cfg.vendor, "0123456789abcdef", 16); // full width, no terminator
    cfg.limit_number = -2;
    cfg.reset_pin_ctrl = 0xEE;
    ASSERT_TRUE(at_set_writer_config(link.ctx(), &cfg));
    at_writer_config back{};
    ASSERT_TRUE(at_get_writer_config(link.ctx(), &back));
    EXPECT_EQ(bytes_of(back), bytes_of(cfg));
    // The read back goes through the engine twice; looking into the simulator as well rules out
    // two engine errors that cancel out.
    EXPECT_EQ(sim::encode(link.sim().config()), bytes_of(cfg));

    ASSERT_TRUE(at_set_baudrate(link.ctx(), 115200));
    EXPECT_EQ(link.sim().baudrate(), 115200u);
    // The pty does not care about rates: the writer keeps answering.
    EXPECT_TRUE(at_get_writer_info(link.ctx(), &info));
}

TEST(WriterSim, FollowsTheBaudRateAndHearsOnlyAHostAtIt) {
    Options options;
    options.follow_baud = true;
    SimLink link(options);
    at_context *ctx = link.ctx();
    at_writer_info info{};
    ASSERT_TRUE(at_set_baudrate(ctx, 115200));
    EXPECT_EQ(link.sim().uart_baud(), 115200u);
    // Taken after the rate change, so that the difference below comes from the unheard request
    // alone.
    const uint64_t dropped = link.sim().bytes_dropped();
    EXPECT_FALSE(at_transact(ctx, AT_CMD_GET_WRITER_INFO, 300)) << "the host is still at 9600";
    // The request is 20 + 4 bytes, and a writer at another rate counts all of them as dropped.
    EXPECT_EQ(link.sim().bytes_dropped(), dropped + 24);
    set_speed(link.fd(), B115200);
    EXPECT_TRUE(at_get_writer_info(ctx, &info));
    // The request sent at the wrong rate is not logged, so the list has two entries for three
    // requests sent.
    EXPECT_EQ(link.sim().request_codes(),
              (std::vector<uint32_t>{AT_CMD_SET_BAUDRATE, AT_CMD_GET_WRITER_INFO}));
}

TEST(WriterSim, PacingFollowsTheUartRate) {
    for (bool exact : {false, true}) {
        SCOPED_TRACE(exact ? "exact pacing" : "plain pacing");
        Options options;
        options.follow_baud = true;
        options.start_baud = 115200;
        options.exact_pacing = exact;
        // The pace is set to the starting rate on purpose: if the simulator kept to it after the
        // switch to 9600, the reply would come far too early.
        options.add_fault("pace=115200");
        // Lets the memory read below run without connecting to the target first.
        options.target_required = false;
        SimLink link(options);
        set_speed(link.fd(), B115200);
        // The order matters: the command has to go out at the writer's old rate, and the host
        // changes over only after the answer.
        ASSERT_TRUE(at_set_baudrate(link.ctx(), 9600));
        set_speed(link.fd(), B9600);
        // Started before the request, because its 28 bytes are part of the expected time, about 29
        // ms of the 325.
        const auto start = std::chrono::steady_clock::now();
        const at_memory_block *block = nullptr;
        ASSERT_TRUE(at_read_target_memory(link.ctx(), 0x20000000, 256, &block));
        // 28 request and 284 reply bytes of 10 bits each take 325 ms at 9600 baud, 27 ms at
        // 115200: a reply scheduled from the request's end must still not come early.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(320));
    }
}

TEST(WriterSim, WriterLeftAtAnotherRateHearsNothingAtTheDefault) {
    Options options;
    options.follow_baud = true;
    options.start_baud = 115200;
    SimLink link(options);
    at_writer_info info{};
    EXPECT_FALSE(at_transact(link.ctx(), AT_CMD_GET_WRITER_INFO, 300));
    // An empty log shows that the request was never taken in, and not merely left unanswered.
    EXPECT_TRUE(link.sim().request_codes().empty());
    set_speed(link.fd(), B115200);
    EXPECT_TRUE(at_get_writer_info(link.ctx(), &info));
    // No rate was ever sent to this writer, so the value comes from start_baud.
    EXPECT_EQ(link.sim().baudrate(), 115200u);
}

TEST(WriterSim, TargetConnectsAfterTheConfiguredRefusals) {
    Options options;
    options.status_refusals = 2;
    SimLink link(options);
    at_context *ctx = link.ctx();
    at_target_id id{};
    // Before at_target_init a status poll reports the target as offline; after it, the refusals
    // report it as connecting.
    EXPECT_FALSE(at_target_status(ctx));
    EXPECT_EQ(at_last_error(ctx), sim::kErrTargetOffline);
    EXPECT_FALSE(at_get_target_id(ctx, &id));
    EXPECT_EQ(at_last_error(ctx), sim::kErrTargetOffline);

    // The second round starts from a connected target and must be refused twice again, so each
    // at_target_init starts the count afresh.
    for (int round = 0; round < 2; ++round) {
        ASSERT_TRUE(at_target_init(ctx));
        for (int poll = 0; poll < 2; ++poll) {
            EXPECT_FALSE(at_target_status(ctx));
            EXPECT_EQ(at_last_error(ctx), sim::kErrTargetConnecting);
        }
        EXPECT_TRUE(at_target_status(ctx));
        EXPECT_TRUE(at_target_status(ctx)) << "stays connected";
    }
    ASSERT_TRUE(at_get_target_id(ctx, &id));
    // Asserted before the comparison, which reads id_length bytes from the record.
    ASSERT_EQ(id.id_length, Options().chip_id.size());
    EXPECT_EQ(Bytes(id.id, id.id + id.id_length), Options().chip_id);
    EXPECT_TRUE(at_target_106(ctx, 1000));
    EXPECT_TRUE(at_target_108(ctx, 7));
}

TEST(WriterSim, MemoryReadsShowWritesAndErases) {
    SimLink link;
    at_context *ctx = link.ctx();
    connect(link);
    const at_memory_block *block = nullptr;

    ASSERT_TRUE(at_read_target_memory(ctx, 0x20000000, 256, &block));
    EXPECT_EQ(block->address, 0x20000000u);
    EXPECT_EQ(block_data(block), model_memory(0x20000000, 256));
    // 0x0800FF00 + 256 is 0x08010000, where flash ends; a read starting there is refused further
    // down.
    ASSERT_TRUE(at_read_target_memory(ctx, 0x0800FF00, 256, &block)) << "last flash block";
    EXPECT_EQ(block_data(block), model_memory(0x0800FF00, 256));

    const Bytes data = pattern(300, 3);
    // The 256 bytes sent fill 0x20000010 up to 0x20000110. A read of 256 from 0x20000000 therefore
    // shows 16 old bytes and the first 240 new ones.
    ASSERT_TRUE(at_write_target_memory(ctx, 0x20000010, data.data(), 300)); // 256 are sent
    ASSERT_TRUE(at_read_target_memory(ctx, 0x20000000, 256, &block));
    Bytes expect = model_memory(0x20000000, 16);
    expect.insert(expect.end(), data.begin(), data.begin() + 240);
    EXPECT_EQ(block_data(block), expect);
    // The 44 bytes beyond the limit would have landed here, so the memory must be unchanged.
    EXPECT_EQ(*link.sim().memory(0x20000110, 16), model_memory(0x20000110, 16));

    // NOR flash: a write without its erase only clears bits.
    ASSERT_TRUE(at_write_target_memory(ctx, 0x08001000, data.data(), 16));
    Bytes anded = model_memory(0x08001000, 16);
    for (size_t i = 0; i < 16; ++i) {
        // A bit stays 1 only where both the old and the new byte have it: 0xF0 written over with
        // 0x3C leaves 0x30.
        anded[i] &= data[i];
    }
    EXPECT_EQ(*link.sim().memory(0x08001000, 16), anded);

    // The demo's unaligned range touches sectors 0x08001000, 0x08001800 and 0x08002000 (2 KiB).
    ASSERT_TRUE(at_erase_target_sector(ctx, 0x080015FF, 4098, 10000));
    EXPECT_EQ(*link.sim().memory(0x08001000, 0x1800), Bytes(0x1800, 0xFF));
    EXPECT_EQ(*link.sim().memory(0x08000F00, 0x100), model_memory(0x08000F00, 0x100));
    EXPECT_EQ(*link.sim().memory(0x08002800, 0x100), model_memory(0x08002800, 0x100));

    // On erased flash every bit is 1, so this time the data is stored exactly as sent.
    ASSERT_TRUE(at_write_target_memory(ctx, 0x08001000, data.data(), 256));
    ASSERT_TRUE(at_read_target_memory(ctx, 0x08001000, 256, &block));
    EXPECT_EQ(block_data(block), Bytes(data.begin(), data.begin() + 256));
    // A size of zero is a valid read and returns an empty block, not an error.
    ASSERT_TRUE(at_read_target_memory(ctx, 0x08001100, 0, &block));
    EXPECT_EQ(block->size, 0u);

    // A read that runs past a region's end gets what the region still holds.
    ASSERT_TRUE(at_read_target_memory(ctx, 0x20003F80, 256, &block));
    EXPECT_EQ(block->size, 0x80u);
    EXPECT_EQ(block_data(block), model_memory(0x20003F80, 0x80));

    struct Bad {
        uint32_t address, size;
    };
    // The first case starts one byte before RAM and would run into it. Where the read starts
    // decides: a start outside every region is refused, while an end outside is cut short as
    // above.
    for (Bad bad : {Bad{0x1FFFFFFF, 2}, Bad{0x08010000, 1}, Bad{0, 4}}) {
        EXPECT_FALSE(at_read_target_memory(ctx, bad.address, bad.size, &block)) << bad.address;
        EXPECT_EQ(at_last_error(ctx), sim::kErrBadAddress);
        // A failed read clears the pointer, so the block of an earlier read cannot be mistaken for
        // its result.
        EXPECT_EQ(block, nullptr);
    }
    // RAM has no sectors, so an address that can be read and written still cannot be erased.
    EXPECT_FALSE(at_erase_target_sector(ctx, 0x20000000, 16, 1000));
    EXPECT_EQ(at_last_error(ctx), sim::kErrBadAddress);
    // The range ends at 0x08010001, one byte too far. An erase is refused whole where a read would
    // be shortened.
    EXPECT_FALSE(at_erase_target_sector(ctx, 0x0800F000, 0x1001, 1000)) << "runs past flash";
    EXPECT_EQ(at_last_error(ctx), sim::kErrBadAddress);
}

TEST(WriterSim, OptionByteWritesResetTheTarget) {
    SimLink link;
    at_context *ctx = link.ctx();
    connect(link);
    const at_option_byte *ob = nullptr;
    ASSERT_TRUE(at_read_option_byte(ctx, &ob));
    EXPECT_EQ(Bytes(ob->data, ob->data + ob->length), Options().option_bytes);

    ASSERT_TRUE(at_write_user_option_byte(ctx, 5000));
    // The write itself succeeded, but the reset dropped the connection, so the new bytes can be
    // read only after connecting again.
    EXPECT_FALSE(at_read_option_byte(ctx, &ob));
    EXPECT_EQ(at_last_error(ctx), sim::kErrTargetOffline);
    connect(link);
    ASSERT_TRUE(at_read_option_byte(ctx, &ob));
    EXPECT_EQ(Bytes(ob->data, ob->data + ob->length), Options().user_option_bytes);

    ASSERT_TRUE(at_write_vendor_option_byte(ctx, 5000));
    // No failing read is tried this time; the connection still has to be made anew after the
    // second write.
    connect(link);
    ASSERT_TRUE(at_read_option_byte(ctx, &ob));
    EXPECT_EQ(Bytes(ob->data, ob->data + ob->length), Options().vendor_option_bytes);
}

// The progress callback is a plain function without a user argument, so its results go into
// globals. They start at zero and are not reset, and the expected counts rely on one test using
// them.
uint32_t progress_calls = 0;
uint32_t progress_done = 0;
void on_progress(const at_progress *p) {
    ++progress_calls;
    progress_done = p->done;
}

TEST(WriterSim, ProjectDownloadIsKeptAndReported) {
    SimLink link;
    at_context *ctx = link.ctx();
    const at_project_info *info = nullptr;
    ASSERT_TRUE(at_get_project_info(ctx, &info));
    EXPECT_EQ(info->enabled, 0);
    // The braces copy the field into a plain integer, since the macro would otherwise take a
    // reference into the record.
    EXPECT_EQ(uint32_t{info->size}, 0u);
    EXPECT_FALSE(at_start_offline(ctx));
    EXPECT_EQ(at_last_error(ctx), sim::kErrNoProject);

    const Bytes image = pattern(16516, 11);
    ASSERT_TRUE(at_load_project(ctx, "", image.data(), 16516, on_progress));
    // 16516 is 64 * 256 + 132: 64 full chunks and a short one, with one call for each.
    EXPECT_EQ(progress_calls, 65u);
    EXPECT_EQ(progress_done, 16516u);
    ASSERT_TRUE(at_get_project_info(ctx, &info));
    EXPECT_EQ(info->enabled, 1);
    EXPECT_EQ(uint32_t{info->size}, 16516u);
    // The test passes no CRC to at_load_project, so this value was worked out by the engine and
    // stored by the writer.
    EXPECT_EQ(uint32_t{info->crc32}, at_crc32(image.data(), 16516));
    EXPECT_EQ(link.sim().project(), image);
    EXPECT_TRUE(at_project_204(ctx));
}

TEST(WriterSim, ProjectStoreRefusesAnInconsistentDownload) {
    SimLink link;
    at_context *ctx = link.ctx();
    const Bytes image = pattern(600, 5);
    // A complete project comes first, so that the failed downloads below have something they could
    // damage.
    ASSERT_TRUE(at_load_project(ctx, "first", image.data(), 600, nullptr));

    EXPECT_FALSE(at_load_project_data(ctx, image.data(), 16, 0));
    EXPECT_EQ(at_last_error(ctx), sim::kErrNoDownload) << "chunk after the download ended";

    // Announce a CRC that the chunks will not match.
    auto announce = [&](uint32_t size, uint32_t crc) {
        // Built by hand because at_load_project would send the right CRC. The first 16 payload
        // bytes are cleared; the size follows at offset 16 and the CRC at 20.
        std::memset(ctx->tx_frame.payload, 0, 16);
        at_put_u32(ctx->tx_frame.payload + 16, size);
        at_put_u32(ctx->tx_frame.payload + 20, crc);
        return at_command(ctx, AT_CMD_LOAD_PROJECT, 5000);
    };
    const Bytes other = pattern(512, 9); // the image is its first 300 bytes
    ASSERT_TRUE(announce(300, 0x12345678));
    ASSERT_TRUE(at_load_project_data(ctx, other.data(), 256, 0));
    // 256 + 44 completes the 300 bytes, and only then can the CRC be compared. That is why the
    // first chunk is accepted and this one gets the error.
    EXPECT_FALSE(at_load_project_data(ctx, other.data() + 256, 44, 256));
    EXPECT_EQ(at_last_error(ctx), sim::kErrProjectCrc);
    EXPECT_EQ(link.sim().project(), image) << "the old project stays";

    ASSERT_TRUE(announce(300, at_crc32(other.data(), 300)));
    // The first chunk has to be at offset 0. The refusal does not end the download, as the same
    // bytes are accepted at the right offset next.
    EXPECT_FALSE(at_load_project_data(ctx, other.data(), 256, 256));
    EXPECT_EQ(at_last_error(ctx), sim::kErrChunkOrder);
    ASSERT_TRUE(at_load_project_data(ctx, other.data(), 256, 0));
    // The offset is the expected one, but 256 + 100 is more than the 300 bytes announced.
    EXPECT_FALSE(at_load_project_data(ctx, other.data() + 256, 100, 256)) << "past the size";
    EXPECT_EQ(at_last_error(ctx), sim::kErrChunkOrder);

    // 2 MiB is refused at the announcement, before any chunk is sent.
    EXPECT_FALSE(announce(2u << 20, 0));
    EXPECT_EQ(at_last_error(ctx), sim::kErrProjectTooLarge);
    ASSERT_TRUE(at_load_project(ctx, "none", image.data(), 0, nullptr));
    EXPECT_TRUE(link.sim().project().empty()) << "an empty image replaces the project";
}

// Queries without a pause until the state is no longer running, and returns every answer with the
// final one last. The limit keeps a run that never ends from hanging the test.
std::vector<at_offline_status> run_offline(at_context *ctx, size_t limit = 100) {
    std::vector<at_offline_status> seen;
    at_offline_status st{};
    do {
        EXPECT_TRUE(at_query_offline(ctx, &st));
        seen.push_back(st);
    } while (st.state == AT_OFFLINE_RUNNING && seen.size() < limit);
    return seen;
}

TEST(WriterSim, OfflineCountersRunFromZeroToTheTotalThenDone) {
    SimLink link;
    at_context *ctx = link.ctx();
    at_offline_status st{};
    ASSERT_TRUE(at_query_offline(ctx, &st));
    // An idle writer reports the same state as a finished one, so a run has to be recognised by
    // the running answers before it.
    EXPECT_EQ(st.state, AT_OFFLINE_DONE) << "nothing running";

    const Bytes image = pattern(100, 1);
    ASSERT_TRUE(at_load_project(ctx, "p", image.data(), 100, nullptr));
    // Connected first, so that the refusals below are caused by the run and not by a connection
    // that was never made.
    connect(link);
    ASSERT_TRUE(at_start_offline(ctx));
    const at_memory_block *block = nullptr;
    EXPECT_FALSE(at_read_target_memory(ctx, 0x20000000, 4, &block));
    EXPECT_EQ(at_last_error(ctx), sim::kErrOfflineBusy);

    std::vector<at_offline_status> seen = run_offline(ctx);
    // With a total of 8 the counter shows 0 to 8, which takes nine queries. The ninth already has
    // done equal to total but is still running, and the tenth reports the end.
    ASSERT_EQ(seen.size(), 10u);
    for (uint32_t k = 0; k < 9; ++k) {
        EXPECT_EQ(seen[k].state, AT_OFFLINE_RUNNING);
        EXPECT_EQ(seen[k].progress.total, 8u);
        EXPECT_EQ(seen[k].progress.done, k);
    }
    EXPECT_EQ(seen.back().state, AT_OFFLINE_DONE);
    EXPECT_FALSE(at_read_target_memory(ctx, 0x20000000, 4, &block));
    EXPECT_EQ(at_last_error(ctx), sim::kErrTargetOffline) << "the writer let go of the target";
}

TEST(WriterSim, OfflineCountersCanFollowTheClockOrEndAtOnce) {
    Options timed;
    timed.offline_ms = 60;
    timed.offline_total = 1000;
    // Gives the writer a project from the start, so no download is needed before the offline run.
    timed.initial_project = pattern(10, 2);
    {
        // The enclosing block ends this link before the next is built, because a second SimLink
        // alongside it would throw.
        SimLink link(timed);
        ASSERT_TRUE(at_start_offline(link.ctx()));
        // The run lasts for a time and not for a number of queries, so the default limit of 100
        // could be used up before the 60 ms are over.
        std::vector<at_offline_status> seen = run_offline(link.ctx(), 100000);
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen.back().state, AT_OFFLINE_DONE);
        // The bound leaves out the last entry, which reports the end and whose counters are not
        // checked.
        for (size_t i = 1; i + 1 < seen.size(); ++i) {
            EXPECT_GE(seen[i].progress.done, seen[i - 1].progress.done);
            EXPECT_LE(seen[i].progress.done, 1000u);
        }
    }
    Options instant;
    instant.offline_busy_queries = 0;
    instant.initial_project = pattern(10, 2);
    SimLink link(instant);
    ASSERT_TRUE(at_start_offline(link.ctx()));
    // With no busy queries configured, the first query already reports the end.
    EXPECT_EQ(run_offline(link.ctx()).size(), 1u);
}

TEST(WriterSim, BroadcastIsSilentByDefaultOrAnsweredWithARecord) {
    {
        SimLink link;
        // A broadcast counts as sent even when nobody answers. The missing answer shows only as a
        // timeout in the last error, and the log proves that the request arrived.
        EXPECT_TRUE(at_broadcast(link.ctx(), "hi", 2, 0));
        EXPECT_EQ(at_last_error(link.ctx()), AT_ERR_TIMEOUT);
        EXPECT_EQ(link.sim().request_codes(), std::vector<uint32_t>{AT_CMD_BROADCAST});
    }
    Options answering;
    answering.broadcast_answer = true;
    SimLink link(answering);
    at_broadcast_msg answer{};
    ASSERT_TRUE(at_broadcast_ex(link.ctx(), "hello", 5, 0xCAFE, 3, true, &answer, 1000));
    // The answer repeats the byte, the word and the text of the request, so distinct values show
    // that no field was mixed up.
    EXPECT_EQ(answer.byte_param, 3);
    EXPECT_EQ(uint32_t{answer.word_param}, 0xCAFEu);
    EXPECT_EQ(uint32_t{answer.length}, 5u);
    EXPECT_EQ(std::memcmp(answer.data, "hello", 5), 0);
    EXPECT_TRUE(at_writer_300(link.ctx(), 1000));
    EXPECT_TRUE(at_run_factory_firmware(link.ctx(), 1000));
}

TEST(WriterSim, MalformedRequestsAreDroppedOrRefused) {
    Options options;
    // Without this, the memory requests below could be refused for the missing target before their
    // payload is looked at.
    options.target_required = false;
    SimLink link(options);
    // The link's reader has to be gone first: two readers on one slave would each get part of the
    // replies.
    link.close(); // raw bytes from here on
    int fd = open_slave(link.sim().slave_path());
    // In a frame the code is at offset 8 and the payload starts at 16; in a refusal the first
    // payload word is the error.
    auto reply_code = [](const Bytes &reply) { return at_get_u32(reply.data() + 8); };
    auto reply_word = [](const Bytes &reply) { return at_get_u32(reply.data() + 16); };

    Bytes info = request(AT_CMD_GET_WRITER_INFO, u32le(0));
    Bytes bad = info;
    bad.back() ^= 0x80;
    EXPECT_TRUE(
        talk(fd, bad, std::chrono::milliseconds(100), std::chrono::milliseconds(300)).empty())
        << "a bad CRC gets no answer";
    Bytes reply = talk(fd, info);
    // 20 bytes of framing and a 64-byte record. A full reply also shows that the bad frame did not
    // swallow the start of this one.
    ASSERT_EQ(reply.size(), 84u) << "the next request is answered";
    EXPECT_EQ(reply_code(reply), AT_RSP_WRITER_INFO);

    Bytes garbage = info;
    // The noise ends with three of the four magic bytes, directly followed by a real magic. The
    // reader has to give up the partial match and start again at the second K.
    const uint8_t noise[] = {0x11, 0x22, 'K', 'V', 'A'};
    garbage.insert(garbage.begin(), std::begin(noise), std::end(noise));
    reply = talk(fd, garbage);
    ASSERT_EQ(reply.size(), 84u) << "found behind noise";

    struct Refused {
        const char *name;
        Bytes frame;
        uint32_t error;
    };
    Bytes long_write = u32le(0x20000000);
    sim::append_u32(long_write, 300);
    // 8 + 300 bytes, so the size field agrees with the data and the limit of 256 is the one thing
    // left to refuse.
    long_write.resize(308, 0xAB);
    // These frames are well formed with a right checksum, so each one gets a refusal with a
    // reason, unlike the bad CRC above, which is met with silence.
    const Refused cases[] = {
        {"payload too long", request(AT_CMD_GET_WRITER_INFO, Bytes(8, 0)), sim::kErrBadPayload},
        {"payload too short", request(AT_CMD_SET_WRITER_CONFIG, Bytes(69, 0)), sim::kErrBadPayload},
        {"reply code as command", request(AT_RSP_WRITER_INFO, {}), sim::kErrUnknownCommand},
        {"unknown code", request(7, {}), sim::kErrUnknownCommand},
        {"write above 256", request(AT_CMD_WRITE_TARGET_MEMORY, long_write), sim::kErrBadPayload},
        {"read above 256",
         request(AT_CMD_READ_TARGET_MEMORY,
                 [] {
                     Bytes p = u32le(0x20000000);
                     sim::append_u32(p, 257);
                     return p;
                 }()),
         sim::kErrBadPayload},
        {"empty broadcast", request(AT_CMD_BROADCAST, Bytes(9, 0)), sim::kErrBadPayload},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.name);
        reply = talk(fd, c.frame);
        // 20 bytes of framing and one error word.
        ASSERT_EQ(reply.size(), 24u);
        EXPECT_EQ(reply_code(reply), AT_RSP_NACK);
        EXPECT_EQ(reply_word(reply), c.error);
    }
    // The refused write must not have stored even the part that was within the limit.
    EXPECT_EQ(*link.sim().memory(0x20000000, 8), model_memory(0x20000000, 8));
    // The 24 bytes of the bad frame and the 5 of noise make 29. Refused requests were understood,
    // so they do not count as dropped.
    EXPECT_EQ(link.sim().bytes_dropped(), bad.size() + 5);
    ::close(fd);
}

TEST(WriterSim, CountsBytesAndLogsRequests) {
    SimLink link;
    at_writer_info info{};
    at_writer_config cfg{};
    ASSERT_TRUE(at_get_writer_info(link.ctx(), &info));
    ASSERT_TRUE(at_get_writer_config(link.ctx(), &cfg));
    ASSERT_TRUE(at_set_writer_config(link.ctx(), &cfg));
    at_target_id id{};
    EXPECT_FALSE(at_get_target_id(link.ctx(), &id)) << "refused: the target is not connected";
    // A refused request is logged like the others; the log shows what arrived, not what succeeded.
    EXPECT_EQ(link.sim().request_codes(), (std::vector<uint32_t>{1, 3, 5, AT_CMD_GET_TARGET_ID}));
    EXPECT_EQ(link.sim().requests()[2].payload.size(), 70u);
    // Each request is its payload plus 20 bytes: 4, 4, 70 and 4 bytes of payload give 162 in all.
    EXPECT_EQ(link.sim().bytes_received(), 24u + 24 + 90 + 24);
    // The info record, the configuration, the acknowledgement and the refusal, 222 bytes together.
    const size_t replies = 84 + 90 + 24 + 24;
    // Polled because the reader stores a batch after the engine has parsed it, so the last engine
    // call can return before its bytes are listed.
    EXPECT_TRUE(SimLink::eventually([&] { return link.received().size() == replies; }));
    EXPECT_TRUE(SimLink::eventually([&] { return link.sim().bytes_sent() == replies; }));
}

TEST(WriterSim, RequestLogKeepsOnlyTheLatestWithinItsLimit) {
    for (size_t limit : {0u, 2u}) {
        SCOPED_TRACE(limit);
        Options options;
        options.request_log_limit = limit;
        SimLink link(options);
        at_writer_info info{};
        at_writer_config cfg{};
        ASSERT_TRUE(at_get_writer_info(link.ctx(), &info));
        ASSERT_TRUE(at_get_writer_config(link.ctx(), &cfg));
        ASSERT_TRUE(at_set_writer_config(link.ctx(), &cfg));
        const std::vector<uint32_t> latest = {3, 5};
        // Three requests were made. A limit of 2 drops the oldest, code 1, and a limit of 0 keeps
        // nothing.
        EXPECT_EQ(link.sim().request_codes(), limit == 0 ? std::vector<uint32_t>{} : latest);
    }
}

TEST(WriterSim, ChecksTheHostsSettingsAtTheFirstRequestAfterEachOpen) {
    struct Case {
        const char *name;
        // On top of raw 8N1 at 9600. (A pty forces 8 bits without parity.)
        std::function<void(termios &)> settings;
        const char *problem; // nullptr: none
    };
    const Case cases[] = {
        {"raw 8N1 at 9600", [](termios &) {}, nullptr},
        {"as the kernel made it", nullptr, "canonical input, echo, signal characters"},
        {"another speed", [](termios &t) { cfsetspeed(&t, B115200); },
         "115200 baud (the writer is at 9600)"},
        {"2 stop bits", [](termios &t) { t.c_cflag |= CSTOPB; }, "2 stop bits"},
        {"software flow control", [](termios &t) { t.c_iflag |= IXON; }, "software flow control"},
        {"line ends", [](termios &t) { t.c_oflag |= OPOST; }, "output processing"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the writer and so destroyed after it, since the callback holds
        // references to both.
        std::vector<std::string> warnings;
        std::mutex mutex;
        Options options;
        // The lock lets the writer report from its own thread while the test reads the list.
        options.warn = [&](const std::string &message) {
            std::lock_guard lock(mutex);
            warnings.push_back(message);
        };
        sim::WriterSim writer(options);
        writer.start();
        int fd = ::open(writer.slave_path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        // The case without a function keeps the first descriptor with the kernel's settings. The
        // others reopen through open_slave, so that each differs from a good host in one setting.
        if (c.settings) {
            ::close(fd);
            fd = open_slave(writer.slave_path());
            termios tio{};
            tcgetattr(fd, &tio);
            c.settings(tio);
            tcsetattr(fd, TCSANOW, &tio);
        }
        const Bytes info = request(AT_CMD_GET_WRITER_INFO, u32le(0));
        ASSERT_EQ(::write(fd, info.data(), info.size()), static_cast<ssize_t>(info.size()));
        // The count is 1 even where the slave was opened twice, because nothing was sent on the
        // first descriptor: the check comes with a request, not with the open.
        ASSERT_TRUE(SimLink::eventually([&] { return writer.host_checks() == 1; }));
        EXPECT_EQ(writer.host_settings_ok(), c.problem == nullptr);
        if (c.problem != nullptr) {
            // rfind from position 0 tests for a prefix, so the fault may go on with more text.
            EXPECT_EQ(writer.host_fault().rfind(c.problem, 0), 0u) << writer.host_fault();
            std::lock_guard lock(mutex);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.problem), std::string::npos) << warnings[0];
        }
        ::close(fd);

        // Each open is checked anew; a later good host does not clear what was seen.
        fd = open_slave(writer.slave_path());
        talk(fd, info);
        EXPECT_TRUE(SimLink::eventually([&] { return writer.host_checks() == 2; }));
        EXPECT_EQ(writer.host_faults(), c.problem == nullptr ? 0u : 1u);
        ::close(fd);
    }
}

TEST(WriterSim, ServesGivenDescriptorsSideBySide) {
    int masters[2], slaves[2];
    std::vector<std::unique_ptr<sim::WriterSim>> sims;
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(openpty(&masters[i], &slaves[i], nullptr, nullptr, nullptr), 0);
        termios tio{};
        tcgetattr(slaves[i], &tio);
        // Without raw mode the slave would echo the reply back to the writer and alter some of its
        // bytes.
        cfmakeraw(&tio);
        tcsetattr(slaves[i], TCSANOW, &tio);
        Options options;
        // A different serial for each writer, to tell below which of them answered.
        std::snprintf(options.writer_info.sn, sizeof options.writer_info.sn, "unit-%d", i);
        sims.push_back(std::make_unique<sim::WriterSim>(options));
        sims.back()->start(masters[i]);
        EXPECT_FALSE(sims.back()->slave_path().empty());
    }
    // Asked in the reverse of the starting order, so replies crossed between the two lines would
    // show the wrong serial.
    for (int i : {1, 0}) {
        Bytes reply = talk(slaves[i], request(AT_CMD_GET_WRITER_INFO, u32le(0)));
        ASSERT_EQ(reply.size(), 84u);
        // 16 bytes of frame header, then the serial 8 bytes into the record; it is read up to its
        // terminating zero.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(reply.data()) + 16 + 8),
                  "unit-" + std::to_string(i));
    }
    for (int fd : slaves) {
        ::close(fd);
    }

    int pair[2];
    // A socket is no terminal, so there is no slave path to report, yet the protocol has to work
    // the same.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sim::WriterSim over_socket;
    over_socket.start(pair[0]);
    EXPECT_TRUE(over_socket.slave_path().empty());
    // The 70-byte configuration and 20 bytes of framing.
    EXPECT_EQ(talk(pair[1], request(AT_CMD_GET_WRITER_CONFIG, u32le(0))).size(), 90u);
    ::close(pair[1]);
    // Polled, as the writer notices the closed end in its own time.
    EXPECT_TRUE(SimLink::eventually([&] { return !over_socket.serving(); }))
        << "the socket's far end closed";
}

} // namespace
} // namespace kvat_test
