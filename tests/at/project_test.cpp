// Project download, offline programming queries and broadcasts against the scripted writer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "at_bytes.h"
#include "operation_table.hpp"
#include "writer_fixture.hpp"

namespace {

using namespace kvat_test;

// Global because the progress callback receives nothing but the progress itself. The Download
// fixture empties it before each test.
std::vector<at_progress> progress_calls;

void record_progress(const at_progress *progress) {
    // Stores a copy, so each entry keeps the numbers of its own call whatever becomes of the
    // struct behind the pointer.
    progress_calls.push_back(*progress);
}

class Download : public WriterTest {
protected:
    void SetUp() override {
        // The override hides the base version, so the scripted writer and the context have to be
        // set up by this explicit call.
        WriterTest::SetUp();
        progress_calls.clear();
    }
};

TEST_F(Download, ImageGoesOutInAscendingAcknowledgedChunks) {
    // 16516 is 64 * 256 + 132: 64 full chunks and a short one. With the announcement that makes 66
    // requests.
    const Bytes image = pattern(16516, 1);
    answer_all(Reply::ack());
    ASSERT_TRUE(at_load_project(&ctx, "kvat demo", image.data(), 16516, record_progress));

    const auto requests = writer.requests();
    ASSERT_EQ(requests.size(), 66u);
    // The announcement is 24 bytes: a 16-byte name padded with zeros, the image size at offset 16
    // and the CRC of the whole image at offset 20.
    const Bytes &announce = requests[0].payload;
    EXPECT_EQ(requests[0].code, uint32_t{AT_CMD_LOAD_PROJECT});
    ASSERT_EQ(announce.size(), 24u);
    EXPECT_EQ(Bytes(announce.begin(), announce.begin() + 16),
              (Bytes{'k', 'v', 'a', 't', ' ', 'd', 'e', 'm', 'o', 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(at_get_u32(announce.data() + 16), 16516u);
    EXPECT_EQ(at_get_u32(announce.data() + 20), at_crc32(image.data(), 16516));

    for (uint32_t i = 0; i < 65; ++i) {
        SCOPED_TRACE(i);
        const Request &chunk = requests[1 + i];
        const uint32_t offset = i * 256;
        const uint32_t length = i < 64 ? 256 : 132;
        EXPECT_EQ(chunk.code, uint32_t{AT_CMD_LOAD_PROJECT_DATA});
        // Every chunk request has the same size, 8 bytes of offset and length plus a 256-byte data
        // field, even the last one with 132 valid bytes. The length field alone tells how much of
        // the data counts.
        ASSERT_EQ(chunk.payload.size(), 264u);
        EXPECT_EQ(at_get_u32(chunk.payload.data() + 0), offset);
        EXPECT_EQ(at_get_u32(chunk.payload.data() + 4), length);
        EXPECT_EQ(std::memcmp(chunk.payload.data() + 8, image.data() + offset, length), 0);
    }
    // Past the short last chunk the data field still holds the previous chunk's bytes.
    EXPECT_EQ(std::memcmp(requests[65].payload.data() + 8 + 132, image.data() + 16128 + 132, 124),
              0);

    ASSERT_EQ(progress_calls.size(), 65u);
    for (size_t i = 0; i < 65; ++i) {
        EXPECT_EQ(progress_calls[i].total, 16516u);
        // The report counts bytes, not chunks, and is capped at the image size: after the last
        // chunk 65 * 256 would be 16640, but done is 16516.
        EXPECT_EQ(progress_calls[i].done, std::min<uint32_t>((i + 1) * 256, 16516u));
    }
}

TEST_F(Download, RefusedAnnouncementSendsNoChunk) {
    const Bytes image = pattern(1000);
    // The code carried by the refusal becomes the last error, so the caller sees the writer's own
    // reason.
    answer_all(Reply::nack(0x31));
    EXPECT_FALSE(at_load_project(&ctx, "p", image.data(), 1000, record_progress));
    EXPECT_EQ(at_last_error(&ctx), 0x31u);
    EXPECT_EQ(writer.request_count(), 1u);
    EXPECT_TRUE(progress_calls.empty());
}

TEST_F(Download, RefusedChunkEndsTheDownload) {
    const Bytes image = pattern(16516);
    answer_with([](const Request &request) {
        // Offset 2560 is 10 * 256, the eleventh chunk. The code is tested first because the
        // announcement's payload starts with the name, not with an offset.
        const bool refuse = request.code == AT_CMD_LOAD_PROJECT_DATA &&
                            at_get_u32(request.payload.data() + 0) == 2560;
        return refuse ? Reply::nack(0x77) : Reply::ack();
    });
    EXPECT_FALSE(at_load_project(&ctx, "p", image.data(), 16516, record_progress));
    EXPECT_EQ(at_last_error(&ctx), 0x77u);
    EXPECT_EQ(writer.request_count(), 1u + 11u);
    // Progress is reported only for acknowledged chunks: eleven were sent, ten counted, and the
    // last report stands at 2560 bytes.
    ASSERT_EQ(progress_calls.size(), 10u);
    EXPECT_EQ(progress_calls.back().done, 2560u);
}

TEST_F(Download, EmptyImageSendsOnlyTheAnnouncement) {
    // A real address with a size of 0, so that only the size is special. The CRC of no bytes is 0,
    // and with no chunk to send the progress callback never runs.
    const uint8_t image[1] = {0xFF};
    answer_all(Reply::ack());
    EXPECT_TRUE(at_load_project(&ctx, "empty", image, 0, record_progress));
    const auto requests = writer.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(at_get_u32(requests[0].payload.data() + 16), 0u);
    EXPECT_EQ(at_get_u32(requests[0].payload.data() + 20), 0u);
    EXPECT_TRUE(progress_calls.empty());
}

TEST_F(Download, NameFieldHoldsAtMostSixteenCharacters) {
    const uint8_t image[4] = {1, 2, 3, 4};
    answer_all(Reply::ack());
    const struct {
        const char *name;
        Bytes field;
    } accepted[] = {
        {"", Bytes(16, 0)},
        {"ABCDEFGHIJKLMNOP",
         Bytes{'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M', 'N', 'O', 'P'}},
    };
    for (const auto &c : accepted) {
        SCOPED_TRACE(c.name);
        // If the padding were not written, the empty name would go out as sixteen 0xCC bytes.
        std::memset(ctx.tx_frame.payload, 0xCC, 16); // what an earlier request left
        // Each download adds an announcement and one chunk, so the count taken beforehand is the
        // index of this pass's announcement.
        const size_t before = writer.request_count();
        ASSERT_TRUE(at_load_project(&ctx, c.name, image, 4, nullptr));
        const Request announce = writer.requests()[before];
        EXPECT_EQ(Bytes(announce.payload.begin(), announce.payload.begin() + 16), c.field);
    }

    const size_t before = writer.request_count();
    at_set_error(&ctx, unchanged_error);
    // With 17 characters the name is refused, not cut short, and nothing is sent.
    EXPECT_FALSE(at_load_project(&ctx, "ABCDEFGHIJKLMNOPQ", image, 4, nullptr));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_NAME_TOO_LONG);
    EXPECT_EQ(writer.request_count(), before);
}

TEST_F(Download, OversizedChunkIsRefusedBeforeTheWire) {
    const Bytes data = pattern(257);
    answer_all(Reply::ack());
    // One byte more than a chunk's data field holds. The 256-byte call below marks the limit from
    // the other side.
    EXPECT_FALSE(at_load_project_data(&ctx, data.data(), 257, 0));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_REQUEST_TOO_LARGE);
    EXPECT_EQ(writer.request_count(), 0u);
    EXPECT_TRUE(at_load_project_data(&ctx, data.data(), 256, 0));
}

TEST_F(WriterTest, OfflineQueryStates) {
    const struct {
        const char *name;
        Reply reply;
        uint32_t state;
        at_progress progress;
        uint32_t last_error;
    } cases[] = {
        {"busy", Reply::frame(busy_frame(100, 40)), AT_OFFLINE_RUNNING, {100, 40}, unchanged_error},
        {"ack", Reply::ack(), AT_OFFLINE_DONE, {7, 8}, 0},
        {"nack", Reply::nack(0x21), AT_OFFLINE_FAILED, {7, 8}, 0x21},
        {"other_reply",
         Reply::data(AT_RSP_WRITER_INFO, pattern(8)),
         AT_OFFLINE_DONE,
         {7, 8},
         unchanged_error},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        answer_all(c.reply);
        at_set_error(&ctx, unchanged_error);
        // Every field starts with a value the query would not produce here. {7, 8} must survive
        // all replies but the busy one, which shows that progress is written only while the job
        // runs.
        at_offline_status status{99, {7, 8}};
        // The query succeeds for a refusal too: the failure is told by the state, and its code by
        // the last error. A reply that is neither busy nor a refusal counts as done.
        EXPECT_TRUE(at_query_offline(&ctx, &status));
        EXPECT_EQ(status.state, c.state);
        EXPECT_EQ(status.progress.total, c.progress.total);
        EXPECT_EQ(status.progress.done, c.progress.done);
        EXPECT_EQ(at_last_error(&ctx), c.last_error);
    }
}

using Clock = std::chrono::steady_clock;
// The engine counts whole milliseconds from a reading of arbitrary phase: a wait of n ms may end
// up to 1 ms short of n in real time.
constexpr auto engine_100ms = std::chrono::milliseconds(99);

TEST_F(WriterTest, BroadcastToASilentLinkCountsAsDeliveredAfter100ms) {
    const Bytes data = pattern(22);
    const auto start = Clock::now();
    // True despite the silence; only the last error tells that no answer came. Callers that need
    // the difference must read it.
    EXPECT_TRUE(at_broadcast(&ctx, data.data(), 22, 0));
    EXPECT_GE(Clock::now() - start, engine_100ms);
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
}

TEST_F(WriterTest, BroadcastWaitIsAtLeast100ms) {
    const Bytes data = pattern(22);
    const auto start = Clock::now();
    // The requested 50 ms are raised to 100, and unlike at_broadcast this call reports the silence
    // as failure.
    EXPECT_FALSE(at_broadcast_ex(&ctx, data.data(), 22, 0, 0, true, nullptr, 50));
    EXPECT_GE(Clock::now() - start, engine_100ms);
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_TIMEOUT);
}

TEST_F(WriterTest, BroadcastAnswerIsCopiedWhole) {
    const Bytes data = pattern(22);
    const Bytes answer_bytes = pattern(265, 6);
    answer_all(Reply::data(AT_RSP_BROADCAST, answer_bytes));
    at_broadcast_msg answer;
    EXPECT_TRUE(at_broadcast_ex(&ctx, data.data(), 22, 0, 0, true, &answer, 1000));
    EXPECT_EQ(std::memcmp(&answer, answer_bytes.data(), sizeof answer), 0);
    // The answer pointer is optional: with null the call still succeeds when an answer arrives.
    EXPECT_TRUE(at_broadcast_ex(&ctx, data.data(), 22, 0, 0, true, nullptr, 1000));
}

TEST_F(WriterTest, EmptyBroadcastIsRefused) {
    // The address is valid, so the length of 0 is the only possible reason for the refusal, which
    // happens before anything is written.
    const uint8_t data[1] = {};
    EXPECT_FALSE(at_broadcast(&ctx, data, 0, 0));
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_EMPTY_DATA);
    EXPECT_FALSE(at_broadcast_ex(&ctx, data, 0, 0, 0, true, nullptr, 1000));
    EXPECT_EQ(writer.request_count(), 0u);
}

} // namespace
