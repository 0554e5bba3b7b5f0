// The checked operations: a reply shorter than its record is a failure, and only a whole record
// reaches the caller's buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "at_checked.h"
#include "writer_fixture.hpp"

namespace {

using namespace kvat_test;

// The claimed size and the bytes really present are set apart from each other: size 16 with data
// 15 gives a 23-byte payload whose header asks for 24.
Bytes block_payload(uint32_t address, uint32_t size, size_t data) {
    Bytes payload = u32_bytes(address);
    append(payload, u32_bytes(size));
    payload.resize(8 + data, 0xAB);
    return payload;
}

// needs is the payload length a whole reply would have, and it is expected after a success as well
// as after a short reply.
struct CheckedCase {
    const char *name;
    uint32_t reply_code;
    Bytes payload;
    at_check expected;
    uint32_t needs;
};

class Checked : public WriterTest {
protected:
    // Runs the checked operation that reply_code answers; untouched tells whether the buffer was
    // left as it was.
    at_check run(uint32_t reply_code, bool &untouched) {
        // One buffer serves all the records, so the scan below covers the largest of them and also
        // sees writes past the end of a smaller one.
        union {
            at_writer_info info;
            at_writer_config config;
            at_target_id id;
            at_memory_block block;
            at_option_byte option;
            at_project_info project;
            at_offline_status offline;
        } out;
        // None of the test payloads contains 0x5A, so any byte copied from a reply stands out.
        std::memset(&out, 0x5A, sizeof out);
        // Stays the result if reply_code matches no case, in which event no operation is run.
        at_check check = AT_CHECK_FAILED;
        switch (reply_code) {
        case AT_RSP_WRITER_INFO:
            check = at_checked_writer_info(&ctx, &out.info);
            break;
        case AT_RSP_WRITER_CONFIG:
            check = at_checked_writer_config(&ctx, &out.config);
            break;
        case AT_RSP_TARGET_ID:
            check = at_checked_target_id(&ctx, &out.id);
            break;
        case AT_RSP_TARGET_MEMORY:
            check = at_checked_read_memory(&ctx, 0x08000000, 256, &out.block);
            break;
        case AT_RSP_OPTION_BYTE:
            check = at_checked_read_option_byte(&ctx, &out.option);
            break;
        case AT_RSP_PROJECT_INFO:
            check = at_checked_project_info(&ctx, &out.project);
            break;
        case AT_RSP_BUSY:
            check = at_checked_query_offline(&ctx, &out.offline);
            break;
        }
        // A short block keeps its header; past it nothing is copied.
        const size_t kept = reply_code == AT_RSP_TARGET_MEMORY ? 8 : 0;
        const auto *bytes = reinterpret_cast<const uint8_t *>(&out);
        untouched = true;
        // Each byte past kept has to hold the fill; a single changed one makes untouched false for
        // good.
        for (size_t i = kept; i < sizeof out; ++i) {
            untouched = untouched && bytes[i] == 0x5A;
        }
        return check;
    }
};

TEST_F(Checked, ShortRepliesFailAndLeaveTheBufferAlone) {
    // The needs follow from the payloads: a block takes its 8-byte header plus the claimed size, 8
    // + 16 = 24, but a huge claim is capped at 8 + AT_PAYLOAD_MAX. The option reply's leading 20
    // gives 4 + 20 = 24.
    const CheckedCase cases[] = {
        {"InfoWhole", AT_RSP_WRITER_INFO, Bytes(64, 1), AT_CHECK_OK, 64},
        {"InfoShort", AT_RSP_WRITER_INFO, Bytes(63, 1), AT_CHECK_SHORT, 64},
        {"ConfigShort", AT_RSP_WRITER_CONFIG, Bytes(69, 1), AT_CHECK_SHORT, 70},
        {"IdShort", AT_RSP_TARGET_ID, Bytes(16, 1), AT_CHECK_SHORT, 17},
        {"BlockWhole", AT_RSP_TARGET_MEMORY, block_payload(0x08000000, 16, 16), AT_CHECK_OK, 24},
        {"BlockShort", AT_RSP_TARGET_MEMORY, block_payload(0x08000000, 16, 15), AT_CHECK_SHORT, 24},
        {"BlockClaimPastThePayload", AT_RSP_TARGET_MEMORY,
         block_payload(0x08000000, 0xFFFFFFF0u, 100), AT_CHECK_SHORT, 8 + AT_PAYLOAD_MAX},
        {"BlockHeaderShort", AT_RSP_TARGET_MEMORY, Bytes(6, 1), AT_CHECK_SHORT, 8},
        {"OptionShort", AT_RSP_OPTION_BYTE, Bytes{20, 0, 0, 0, 1}, AT_CHECK_SHORT, 24},
        {"ProjectShort", AT_RSP_PROJECT_INFO, Bytes(8, 1), AT_CHECK_SHORT, 9},
        {"BusyShort", AT_RSP_BUSY, u32_bytes(5), AT_CHECK_SHORT, 8},
    };
    for (const CheckedCase &c : cases) {
        SCOPED_TRACE(c.name);
        writer.drain();
        answer_all(Reply::data(c.reply_code, c.payload));
        bool untouched = false;
        EXPECT_EQ(run(c.reply_code, untouched), c.expected);
        // Checks both ways: a short reply must leave the fill, and a whole one must have changed
        // it.
        EXPECT_EQ(untouched, c.expected != AT_CHECK_OK);
        // The length received is reported even when the record was not delivered, so a caller can
        // set 69 against the 70 needed.
        EXPECT_EQ(at_reply_payload(&ctx), c.payload.size());
        EXPECT_EQ(at_reply_needs(&ctx), c.needs);
    }
}

TEST_F(Checked, FailedOperationIsAFailure) {
    // A refusal by the writer counts as FAILED, not SHORT, and its code 0x31 becomes the last
    // error.
    answer_all(Reply::nack(0x31));
    at_writer_info info{};
    EXPECT_EQ(at_checked_writer_info(&ctx, &info), AT_CHECK_FAILED);
    EXPECT_EQ(at_last_error(&ctx), 0x31u);
    // Null arguments give the same result as a refused operation, so the result alone doesn't tell
    // them apart.
    EXPECT_EQ(at_checked_writer_info(nullptr, &info), AT_CHECK_FAILED);
    EXPECT_EQ(at_checked_writer_info(&ctx, nullptr), AT_CHECK_FAILED);
}

} // namespace
