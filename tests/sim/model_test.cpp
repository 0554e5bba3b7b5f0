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
    return reply ? sim::get_u32(reply->data() + 8) : 0;
}

uint32_t reply_word(const std::optional<Bytes> &reply) {
    return reply ? sim::get_u32(reply->data() + 16) : 0;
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

} // namespace
} // namespace kvat_test
