// The writer's state machine fed frames directly, without a line.
#include <gtest/gtest.h>

#include <map>

#include "board_control.hpp"
#include "sim_link.hpp"
#include "writer_model.hpp"

namespace kvat_test {
namespace {

using sim::Frame;

// A request as it arrives, with its payload padded to `length` the way an encrypting host does.
Frame padded(uint32_t code, const Bytes &payload, uint32_t length) {
    // A frame counts 16 bytes of header before the payload and 4 of CRC after it, hence the 20.
    // payload_length keeps the real size while the payload itself grows to the padded one. The
    // length must be at least 20 plus the payload's size, or the resize would cut data instead of
    // adding fill. The 0xEE fill differs from the zeros expected in unused reply bytes.
    Frame f;
    f.code = code;
    f.length = length;
    f.payload_length = static_cast<uint32_t>(payload.size());
    f.payload = payload;
    f.payload.resize(length - 20, 0xEE);
    return f;
}

// With a length of exactly 20 plus the payload, the resize in padded() changes nothing and the
// frame carries no fill.
Frame plain(uint32_t code, const Bytes &payload) {
    return padded(code, payload, static_cast<uint32_t>(20 + payload.size()));
}

// Two little-endian words. Erase and write requests use them as address and size, and chunk()
// reuses the same layout for offset and length.
Bytes range(uint32_t address, uint32_t size) {
    Bytes p = u32le(address);
    sim::append_u32(p, size);
    return p;
}

// The code sits at byte 8, after the magic and the length. A missing reply gives 0, which is
// neither ACK nor NACK, so a silent model fails a check for either.
uint32_t reply_code(const std::optional<Bytes> &reply) {
    return reply ? at_get_u32(reply->data() + 8) : 0;
}

// The first payload word, straight after the 16-byte header. In a NACK it is the refusal's error
// code.
uint32_t reply_word(const std::optional<Bytes> &reply) {
    return reply ? at_get_u32(reply->data() + 16) : 0;
}

// One byte, two words and then the data, so 9 + length bytes in all. The largest case here, 256
// data bytes, fills the 265-byte record exactly.
Bytes broadcast_payload(uint32_t length) {
    Bytes p{7};
    sim::append_u32(p, 0xCAFE);
    sim::append_u32(p, length);
    for (uint32_t i = 0; i < length; ++i) {
        p.push_back(static_cast<uint8_t>(i));
    }
    return p;
}

TEST(WriterModel, BroadcastEchoOfAPaddedRequestHoldsNoFill) {
    sim::Options options;
    options.broadcast_answer = true;
    sim::WriterModel model(options);
    // The lengths cover three kinds of padding: 1 data byte leaves 14 bytes of fill, 255 leaves
    // none, and 256 leaves 15.
    for (uint32_t length : {1u, 255u, 256u}) {
        SCOPED_TRACE(length);
        const Bytes p = broadcast_payload(length);
        // 256 data bytes padded to the cipher unit make a 300-byte frame: 15 bytes of fill.
        const uint32_t frame_length = ((9 + length + 8 + 15) / 16) * 16 + 12;
        std::optional<Bytes> reply = model.handle(padded(AT_CMD_BROADCAST, p, frame_length), 0);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), 20u + 265);
        // Dropping the 16-byte header and the 4-byte CRC leaves the 265-byte record alone.
        Bytes record(reply->begin() + 16, reply->end() - 4);
        Bytes want = p;
        // The echo always has the full record size, so data the host did not send must read as
        // zero. For length 1 that means 10 real bytes and 255 zeros, and a single 0xEE there would
        // be copied fill.
        want.resize(265, 0);
        EXPECT_EQ(record, want);
    }
}

// Each case gets a fresh model with one known old byte. In flash the result is old AND written, so
// 0xF0 with 0x3C gives 0x30, and only an erase brings a cleared bit back. SRAM takes the new byte
// as it is.
TEST(WriterModel, FlashIsNorWritesClearBitsErasesSetThem) {
    struct Case {
        const char *name;
        bool refuse_unerased;
        bool erase_first;
        uint32_t address;
        uint8_t old_byte; // what the cell holds before the write
        uint8_t written;
        uint32_t reply;
        uint8_t after;
    };
    const uint32_t ack = AT_RSP_ACK;
    const uint32_t nack = AT_RSP_NACK;
    const Case cases[] = {
        {"write over old bits ANDs", false, false, 0x08000800, 0xF0, 0x3C, ack, 0x30},
        {"0xFF sets no bit", false, false, 0x08000800, 0x0F, 0xFF, ack, 0x0F},
        {"erased then written", false, true, 0x08000800, 0x0F, 0x5A, ack, 0x5A},
        {"refused when asked", true, false, 0x08000800, 0xF0, 0x3C, nack, 0xF0},
        {"erased passes the refusal", true, true, 0x08000800, 0xF0, 0x3C, ack, 0x3C},
        {"sram is overwritten", false, false, 0x20000800, 0x0F, 0xF0, ack, 0xF0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Options options;
        // No case connects to a target first, so the model must accept memory requests without a
        // connection.
        options.target_required = false;
        options.refuse_unerased_writes = c.refuse_unerased;
        // Every address starts with the case's old byte, flash and SRAM alike. The lambda holds c
        // by reference, which is fine because the model is created and destroyed within the same
        // loop pass.
        options.initial_memory = [&](uint32_t) { return c.old_byte; };
        sim::WriterModel model(options);
        if (c.erase_first) {
            // A size of 1 is enough to erase the cell. It then holds 0xFF, so the write that
            // follows ANDs to exactly the written byte: 0xFF and 0x5A give 0x5A.
            ASSERT_EQ(
                reply_code(model.handle(plain(AT_CMD_ERASE_TARGET_SECTOR, range(c.address, 1)), 0)),
                ack);
        }
        Bytes write = range(c.address, 1);
        write.push_back(c.written);
        std::optional<Bytes> reply = model.handle(plain(AT_CMD_WRITE_TARGET_MEMORY, write), 0);
        EXPECT_EQ(reply_code(reply), c.reply);
        if (c.reply == nack) {
            EXPECT_EQ(reply_word(reply), sim::kErrNotErased);
        }
        // Read from the model itself, not through a read request. A refused write must leave the
        // cell as it was, which is why that case expects 0xF0 again.
        EXPECT_EQ(model.memory(c.address, 1), Bytes{c.after});
    }
}

// The size and CRC come after 16 bytes left at zero, which makes a 24-byte payload. The model
// holds the chunks that follow against these two values.
Frame announcement(uint32_t size, uint32_t crc) {
    Bytes p(16, 0);
    sim::append_u32(p, size);
    sim::append_u32(p, crc);
    return plain(AT_CMD_LOAD_PROJECT, p);
}

// The flip must come before the resize, while the last byte is still image data; afterwards it
// would only change padding. A flip of 0 leaves the chunk intact. The offset plus length must stay
// inside the image.
Frame chunk(const Bytes &image, uint32_t offset, uint32_t length, uint8_t flip = 0) {
    Bytes p = range(offset, length);
    p.insert(p.end(), image.begin() + offset, image.begin() + offset + length);
    p.back() ^= flip;
    p.resize(8 + 256, 0); // the data field always has room for a whole chunk
    return plain(AT_CMD_LOAD_PROJECT_DATA, p);
}

// A host that lost a chunk's acknowledgement sends that chunk again at its offset.
TEST(WriterModel, ProjectChunkSentAgainAtTheLastOffsetIsTakenOnce) {
    // 600 bytes make chunks of 256, 256 and 88. The pattern repeats every 256 bytes, so the first
    // two chunks carry the same data and only their offsets tell them apart.
    Bytes image(600);
    for (size_t i = 0; i < image.size(); ++i) {
        image[i] = static_cast<uint8_t>(i * 13 + 5);
    }
    const uint32_t crc = sim::crc32(image.data(), image.size());
    const uint32_t ack = AT_RSP_ACK;
    struct Step {
        const char *name;
        Frame request;
        uint32_t reply;
        uint32_t error; // the refusal's code
    };
    // The steps share one model and depend on their order. A repeat is acknowledged only if it
    // matches the latest chunk taken in both offset and bytes. That still holds once the last
    // chunk has ended the download, but a different chunk is then refused with kErrNoDownload, not
    // kErrChunkOrder, as none is open any more.
    const Step steps[] = {
        {"announced", announcement(600, crc), ack, 0},
        {"first", chunk(image, 0, 256), ack, 0},
        {"first again", chunk(image, 0, 256), ack, 0},
        {"second", chunk(image, 256, 256), ack, 0},
        {"second with other bytes", chunk(image, 256, 256, 0x01), AT_RSP_NACK, sim::kErrChunkOrder},
        {"first, no longer the last", chunk(image, 0, 256), AT_RSP_NACK, sim::kErrChunkOrder},
        {"second again", chunk(image, 256, 256), ack, 0},
        {"last", chunk(image, 512, 88), ack, 0},
        {"last again, after the download ended", chunk(image, 512, 88), ack, 0},
        {"last, shorter", chunk(image, 512, 80), AT_RSP_NACK, sim::kErrNoDownload},
    };
    // Braces are needed here: with parentheses around sim::Options() the line would declare a
    // function instead of a model.
    sim::WriterModel model{sim::Options()};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const std::optional<Bytes> reply = model.handle(step.request, 0);
        // A wrong answer stops the test, because the later steps build on the state this one
        // leaves.
        ASSERT_EQ(reply_code(reply), step.reply);
        if (step.reply != ack) {
            EXPECT_EQ(reply_word(reply), step.error);
        }
    }
    // The repeats and refusals must leave no trace: a chunk stored twice would make the project
    // longer than 600 bytes or change its content.
    EXPECT_EQ(model.project(), image);
}

TEST(WriterModel, LastChunkSentAgainAfterABadCrcIsRefusedAgain) {
    const Bytes image(300, 0x42);
    sim::Options options;
    // An older project of other content and size shows whether a failed download leaves the stored
    // one alone.
    options.initial_project = Bytes(10, 1);
    sim::WriterModel model(options);
    ASSERT_EQ(reply_code(model.handle(announcement(300, 0x1234), 0)), AT_RSP_ACK);
    ASSERT_EQ(reply_code(model.handle(chunk(image, 0, 256), 0)), AT_RSP_ACK);
    // The second pass repeats the final chunk after the CRC check has failed. It must get the same
    // refusal again, not an ACK, or a host that lost the first answer would believe the project
    // was stored.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<Bytes> reply = model.handle(chunk(image, 256, 44), 0);
        EXPECT_EQ(reply_word(reply), sim::kErrProjectCrc) << attempt;
    }
    EXPECT_EQ(model.project(), options.initial_project);
    // The new announcement starts from offset 0, so the chunk at 256 is now out of order, although
    // it was the last one sent before.
    ASSERT_EQ(reply_code(model.handle(announcement(300, 0x1234), 0)), AT_RSP_ACK);
    EXPECT_EQ(reply_word(model.handle(chunk(image, 256, 44), 0)), sim::kErrChunkOrder)
        << "an announcement forgets the chunk";
}

// A host at the writer's target socket: connects, reads the chip id, writes and reads flash.
class Bench {
public:
    explicit Bench(const sim::Options &options) : model_(options) {}

    // 0 when the target connected, else the writer's refusal code.
    uint32_t connect(uint64_t now) {
        // The answer to the init request is dropped; the status request after it tells whether the
        // target connected.
        model_.handle(plain(sim::kCmdTargetInit, Bytes(4)), now);
        std::optional<Bytes> status = model_.handle(plain(sim::kCmdTargetStatus, Bytes(4)), now);
        return reply_code(status) == sim::kRspAck ? 0 : reply_word(status);
    }
    // Payload byte 0, at reply byte 16, holds the id's length and the id follows from byte 17.
    // This lets a 3-byte id come back as 3 bytes.
    Bytes chip_id(uint64_t now) {
        std::optional<Bytes> reply = model_.handle(plain(sim::kCmdGetTargetId, Bytes(4)), now);
        EXPECT_EQ(reply_code(reply), sim::kRspTargetId);
        return Bytes(reply->begin() + 17, reply->begin() + 17 + (*reply)[16]);
    }
    // Gives 0 when the write was acknowledged, else the refusal's code, in the same way as
    // connect().
    uint32_t write(uint32_t address, const Bytes &data, uint64_t now) {
        Bytes p = range(address, static_cast<uint32_t>(data.size()));
        p.insert(p.end(), data.begin(), data.end());
        std::optional<Bytes> reply = model_.handle(plain(sim::kCmdWriteMemory, p), now);
        return reply_code(reply) == sim::kRspAck ? 0 : reply_word(reply);
    }
    sim::WriterModel &model() { return model_; }

private:
    sim::WriterModel model_;
};

// A scheduled board's id is the default one with its last four bytes replaced, so its size stays
// the same. Writer 3 and board 1 end in 03 00 00 01.
Bytes board_id(uint32_t writer, uint32_t number) {
    Bytes id = sim::Options().chip_id;
    id.resize(id.size() - 4);
    id.insert(id.end(), {static_cast<uint8_t>(writer), 0, 0, static_cast<uint8_t>(number)});
    return id;
}

TEST(WriterBoards, ScheduledBoardsComeAndGoEachWithItsIdAndFreshMemory) {
    sim::Options options;
    options.boards = sim::BoardPlan::parse("100-200,300-");
    // Set after the parse, since assigning the parsed plan replaces the whole of boards, this
    // index included.
    options.boards.writer_index = 3;
    Bench bench(options);
    // Windows include their start and exclude their end: the board is there at 100 and gone at
    // 200. At 300 the second board is in place, but a write still fails as offline until the host
    // connects again.
    EXPECT_EQ(bench.connect(50), sim::kErrNoBoard);
    ASSERT_EQ(bench.connect(100), 0u);
    EXPECT_EQ(bench.chip_id(150), board_id(3, 1));
    EXPECT_EQ(bench.write(sim::kFlashBase, {0x00}, 150), 0u);
    // Gone: the connection with it, and the next board is another chip with its own memory.
    EXPECT_EQ(bench.write(sim::kFlashBase, {0x00}, 200), sim::kErrNoBoard);
    EXPECT_EQ(bench.connect(250), sim::kErrNoBoard);
    EXPECT_EQ(bench.write(sim::kFlashBase, {0x00}, 300), sim::kErrTargetOffline);
    ASSERT_EQ(bench.connect(300), 0u);
    EXPECT_EQ(bench.chip_id(1'000'000), board_id(3, 2));
    // The zero written at 150 went to the first board; this one must still hold its default
    // content.
    EXPECT_EQ(bench.model().memory(sim::kFlashBase, 1),
              Bytes{sim::default_memory(sim::kFlashBase)});
}

TEST(WriterBoards, WithoutAPlanTheBenchBoardStaysAndControlCanSwapIt) {
    sim::Options options;
    Bench bench(options);
    ASSERT_EQ(bench.connect(0), 0u);
    // The default board keeps the configured id unchanged, without a writer or board number in it,
    // and no amount of time removes it.
    EXPECT_EQ(bench.chip_id(1'000'000'000), options.chip_id);
    bench.model().remove_board();
    EXPECT_EQ(bench.connect(1), sim::kErrNoBoard);
    // Numbering starts at 1 with the first board inserted, so the default board did not use up a
    // number.
    EXPECT_EQ(bench.model().insert_board(Bytes{0xC0, 0xFF, 0xEE}).number, 1u);
    ASSERT_EQ(bench.connect(2), 0u);
    EXPECT_EQ(bench.chip_id(2), (Bytes{0xC0, 0xFF, 0xEE}));
}

// The three defects show at different points: verify accepts the write but reads back other bytes,
// connect never gets past connecting, and refuse connects but rejects the write.
TEST(WriterBoards, BadBoardsFailAsTheirDefectSays) {
    struct Case {
        const char *shares;
        uint32_t connect;
        uint32_t write;
        bool reads_back;
    };
    for (const Case c :
         {Case{"verify=1", 0, 0, false}, Case{"connect=1", sim::kErrTargetConnecting, 0, true},
          Case{"refuse=1", 0, sim::kErrWriteFailed, true}}) {
        SCOPED_TRACE(c.shares);
        sim::Options options;
        options.boards.parse_bad(c.shares);
        // The board that cannot connect may be written without a connection, which shows that its
        // memory works and only the connecting is broken.
        options.target_required = c.connect == 0;
        Bench bench(options);
        // A board that never connects stays refused however long it is polled.
        for (int poll = 0; poll < 3; ++poll) {
            EXPECT_EQ(bench.connect(poll), c.connect);
        }
        EXPECT_EQ(bench.write(sim::kFlashBase, {0x00, 0x00}, 10), c.write);
        if (c.write == 0) {
            // Compared as a bool so that one check serves both outcomes: the data must match for
            // the connect defect and must not match for verify.
            EXPECT_EQ(bench.model().memory(sim::kFlashBase, 2) == (Bytes{0x00, 0x00}),
                      c.reads_back);
        }
    }
    // The control channel's way: a good board made bad, and good again.
    Bench bench{sim::Options()};
    ASSERT_TRUE(bench.model().set_defect(sim::Defect::Connect));
    EXPECT_EQ(bench.connect(0), sim::kErrTargetConnecting);
    ASSERT_TRUE(bench.model().set_defect(sim::Defect::None));
    EXPECT_EQ(bench.connect(0), 0u);
    bench.model().remove_board();
    // A defect belongs to the board in place, so with none there the call reports false.
    EXPECT_FALSE(bench.model().set_defect(sim::Defect::Verify));
}

TEST(WriterBoards, RandomBoardsFollowTheSeedWithinTheirBounds) {
    auto run = [](uint64_t seed) {
        sim::Options options;
        options.boards = sim::BoardPlan::parse("random=100:50");
        // As with the writer index, the seed goes in after the parsed plan has been assigned. The
        // same seed must give the same boards at the same times with the same defects.
        options.boards.seed = seed;
        options.boards.parse_bad("verify=0.5");
        sim::WriterModel model(options);
        std::vector<std::pair<uint32_t, sim::Defect>> seen; // one entry per 5 ms: board, defect
        for (uint64_t t = 0; t < 5000; t += 5) {
            // Time moves on without any frame, so boards come and go even when no host talks to
            // the writer.
            model.advance(t);
            const auto &board = model.board();
            seen.emplace_back(board ? board->number : 0, board ? board->defect : sim::Defect::None);
        }
        return seen;
    };
    const auto seen = run(7);
    EXPECT_EQ(seen, run(7));
    EXPECT_NE(seen, run(8));
    std::map<uint32_t, int> samples; // board number -> 5 ms samples present
    int bad = 0;
    for (size_t i = 0; i < seen.size(); ++i) {
        if (seen[i].first != 0) {
            // The post-increment is 0 only at a board's first sample, so a bad board is counted
            // once however long it stays.
            bad += samples[seen[i].first]++ == 0 && seen[i].second == sim::Defect::Verify;
        }
        // The shortest gap of 25 ms spans several 5 ms samples, so two boards can never sit in
        // neighbouring samples.
        if (i > 0 && seen[i].first != 0 && seen[i - 1].first != 0) {
            EXPECT_EQ(seen[i].first, seen[i - 1].first) << "a board replaced without a gap";
        }
    }
    // 5 s of boards staying 50 to 150 ms with gaps of 25 to 75 ms: about 40 boards.
    EXPECT_GT(samples.size(), 20u);
    // The limits leave room for any seed: a stay and gap take 75 to 225 ms together, which gives
    // about 22 to 67 boards in 5 s.
    EXPECT_LT(samples.size(), 80u);
    for (auto [number, count] : samples) {
        // A stay of at most 150 ms covers no more than 31 samples, counting both ends.
        EXPECT_LE(count, 31) << "board " << number;
    }
    EXPECT_GT(bad, 0);
    EXPECT_LT(bad, static_cast<int>(samples.size()));
}

TEST(WriterBoards, BoardPlansAreChecked) {
    // Refused are empty, incomplete, reversed and overlapping windows, a window after an
    // open-ended one, a random plan without a gap or with a zero stay, and text that is no number.
    for (const char *bad : {"", "5", "200-100", "0-100,50-", "0-,100-200", "random=10",
                            "random=0:5", "random=a:b", "1-2-3"}) {
        EXPECT_THROW(sim::BoardPlan::parse(bad), std::invalid_argument) << bad;
    }
    // Each share needs a known defect name and a value up to 1, and together they may not exceed
    // 1: 0.6 and 0.6 make 1.2.
    for (const char *bad : {"verify", "verify=2", "good=0.1", "verify=0.6,refuse=0.6", "none=0"}) {
        EXPECT_THROW(sim::BoardPlan().parse_bad(bad), std::invalid_argument) << bad;
    }
    EXPECT_EQ(sim::BoardPlan::parse("0-").windows.back().to_ms, sim::BoardPlan::kStays);
}

TEST(BoardControl, LinesNameTheWriterTheBoardAndItsDefect) {
    sim::Options options;
    options.boards = sim::BoardPlan::parse("none");
    sim::WriterSim first(options);
    options.boards.writer_index = 1;
    sim::WriterSim second(options);
    // A writer's place in this list is the number that control lines use for it.
    const std::vector<sim::WriterSim *> writers = {&first, &second};

    // The 0x prefix and the trailing comment are accepted, and only writer 1 gets a board.
    EXPECT_EQ(sim::apply_control("insert 1 0xC0FFEE  # a comment", writers), "");
    EXPECT_FALSE(first.board());
    EXPECT_EQ(second.board()->chip_id, (Bytes{0xC0, 0xFF, 0xEE}));
    EXPECT_EQ(sim::apply_control("insert", writers), "");
    // Without an id on the line, the board gets a generated one, built from the writer's index and
    // its board number.
    EXPECT_EQ(first.board()->chip_id, board_id(0, 1));
    EXPECT_EQ(sim::apply_control("bad all refuse", writers), "");
    EXPECT_EQ(second.board()->defect, sim::Defect::Refuse);
    EXPECT_EQ(sim::apply_control("bad none", writers), "");
    EXPECT_EQ(first.board()->defect, sim::Defect::None);
    EXPECT_EQ(sim::apply_control("remove all", writers), "");
    EXPECT_FALSE(second.board());
    EXPECT_EQ(sim::apply_control("   ", writers), "");

    struct Refused {
        const char *line;
        const char *error;
    };
    // Both writers are empty by now, after "remove all". "bad 0 broken" and "remove 0 now" are
    // therefore refused for their wording before the missing board matters, while the well-formed
    // "bad 0 verify" gets as far as the board.
    for (const Refused r : {Refused{"insert 2", "no writer '2' (0 to 1 or all)"},
                            Refused{"insert 0 C0F", "chip id 'C0F' is not 1 to 16 bytes in hex"},
                            Refused{"insert all C0FFEE", "one chip id cannot go on several boards"},
                            Refused{"bad 0 verify", "no board to make bad"},
                            Refused{"bad 0 broken", "bad takes verify, connect, refuse or none"},
                            Refused{"remove 0 now", "remove takes a writer only"},
                            Refused{"eject", "unknown command 'eject' (insert, remove, bad)"}}) {
        EXPECT_EQ(sim::apply_control(r.line, writers), r.error);
    }
}

} // namespace
} // namespace kvat_test
