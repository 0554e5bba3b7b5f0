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

} // namespace
} // namespace kvat_test
