// The writer's state machine fed frames directly, without a line.
#include <gtest/gtest.h>

#include "sim_link.hpp"
#include "writer_model.hpp"

namespace kvat_test {
namespace {

using sim::Frame;

// A request as it arrives, with its payload padded to `length` the way an encrypting host does.
Frame padded(uint32_t code, const Bytes &payload, uint32_t length) {
    Frame f;
    f.code = code;
    f.length = length;
    f.payload_length = static_cast<uint32_t>(payload.size());
    f.payload = payload;
    f.payload.resize(length - 20, 0xEE);
    return f;
}

Frame plain(uint32_t code, const Bytes &payload) {
    return padded(code, payload, static_cast<uint32_t>(20 + payload.size()));
}

Bytes range(uint32_t address, uint32_t size) {
    Bytes p = u32le(address);
    sim::append_u32(p, size);
    return p;
}

uint32_t reply_code(const std::optional<Bytes> &reply) {
    return reply ? at_get_u32(reply->data() + 8) : 0;
}

uint32_t reply_word(const std::optional<Bytes> &reply) {
    return reply ? at_get_u32(reply->data() + 16) : 0;
}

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
    for (uint32_t length : {1u, 255u, 256u}) {
        SCOPED_TRACE(length);
        const Bytes p = broadcast_payload(length);
        // 256 data bytes padded to the cipher unit make a 300-byte frame: 15 bytes of fill.
        const uint32_t frame_length = ((9 + length + 8 + 15) / 16) * 16 + 12;
        std::optional<Bytes> reply = model.handle(padded(AT_CMD_BROADCAST, p, frame_length), 0);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->size(), 20u + 265);
        Bytes record(reply->begin() + 16, reply->end() - 4);
        Bytes want = p;
        want.resize(265, 0);
        EXPECT_EQ(record, want);
    }
}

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
        options.target_required = false;
        options.refuse_unerased_writes = c.refuse_unerased;
        options.initial_memory = [&](uint32_t) { return c.old_byte; };
        sim::WriterModel model(options);
        if (c.erase_first) {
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
        EXPECT_EQ(model.memory(c.address, 1), Bytes{c.after});
    }
}

Frame announcement(uint32_t size, uint32_t crc) {
    Bytes p(16, 0);
    sim::append_u32(p, size);
    sim::append_u32(p, crc);
    return plain(AT_CMD_LOAD_PROJECT, p);
}

Frame chunk(const Bytes &image, uint32_t offset, uint32_t length, uint8_t flip = 0) {
    Bytes p = range(offset, length);
    p.insert(p.end(), image.begin() + offset, image.begin() + offset + length);
    p.back() ^= flip;
    p.resize(8 + 256, 0); // the data field always has room for a whole chunk
    return plain(AT_CMD_LOAD_PROJECT_DATA, p);
}

// A host that lost a chunk's acknowledgement sends that chunk again at its offset.
TEST(WriterModel, ProjectChunkSentAgainAtTheLastOffsetIsTakenOnce) {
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
    sim::WriterModel model{sim::Options()};
    for (const Step &step : steps) {
        SCOPED_TRACE(step.name);
        const std::optional<Bytes> reply = model.handle(step.request, 0);
        ASSERT_EQ(reply_code(reply), step.reply);
        if (step.reply != ack) {
            EXPECT_EQ(reply_word(reply), step.error);
        }
    }
    EXPECT_EQ(model.project(), image);
}

TEST(WriterModel, LastChunkSentAgainAfterABadCrcIsRefusedAgain) {
    const Bytes image(300, 0x42);
    sim::Options options;
    options.initial_project = Bytes(10, 1);
    sim::WriterModel model(options);
    ASSERT_EQ(reply_code(model.handle(announcement(300, 0x1234), 0)), AT_RSP_ACK);
    ASSERT_EQ(reply_code(model.handle(chunk(image, 0, 256), 0)), AT_RSP_ACK);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::optional<Bytes> reply = model.handle(chunk(image, 256, 44), 0);
        EXPECT_EQ(reply_word(reply), sim::kErrProjectCrc) << attempt;
    }
    EXPECT_EQ(model.project(), options.initial_project);
    ASSERT_EQ(reply_code(model.handle(announcement(300, 0x1234), 0)), AT_RSP_ACK);
    EXPECT_EQ(reply_word(model.handle(chunk(image, 256, 44), 0)), sim::kErrChunkOrder)
        << "an announcement forgets the chunk";
}

} // namespace
} // namespace kvat_test
