// Every operation against the scripted writer: what it puts on the link, what it makes of each
// kind of reply, and what it leaves in the caller's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "operation_table.hpp"
#include "writer_fixture.hpp"

namespace {

using namespace kvat_test;

// A braced list of numbers among the parts becomes the bytes themselves, not a size: {20} is one
// byte of value 20.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts) {
        append(all, part);
    }
    return all;
}

// There is no range check: from + count must not exceed bytes.size().
Bytes slice(const Bytes &bytes, size_t from, size_t count) {
    return Bytes(bytes.begin() + static_cast<ptrdiff_t>(from),
                 bytes.begin() + static_cast<ptrdiff_t>(from + count));
}

// Longer than 256 bytes, so that the cases can ask for more than one request carries and show
// where the data is cut.
const Bytes data300 = pattern(300, 3);
// A request without parameters carries these four bytes only while no earlier request has left
// something in the frame. ParameterlessRequestCarriesWhatThePreviousOneLeft shows the other case.
const Bytes zeros4(4, 0);

// A configuration with a distinct value in every field, and its 70 bytes written out by hand.
at_writer_config sample_config() {
    // The zero fill matters: the text fields are only partly written below, and the whole record
    // is later compared byte for byte.
    at_writer_config config{};
    std::memcpy(config.vendor, "ABCDEFGHIJKLMNOP", 16); // 16 characters, no terminator
    // Seven bytes are the six letters and the terminator. The hand-written bytes copy only the
    // letters, because their buffer is already zero.
    std::memcpy(config.series, "series", 7);
    std::memcpy(config.model, "model", 6);
    config.erase = 1;
    config.vext = 2;
    config.clock = 3;
    config.buzzer = 4;
    config.option_byte_type = 5;
    config.limit_enable = 6;
    // Four different bytes make the byte order visible: this value has to go out as 0D 0C 0B 0A.
    config.limit_number = 0x0A0B0C0D;
    config.auto_flag = 7;
    config.in_debounce = 0x1122;
    config.out_debounce = 0x3344;
    config.disable_power_after_programming = 8;
    config.run_target_after_programming = 9;
    config.power_on_debounce = 0x5566;
    config.power_off_debounce = 0x7788;
    config.reset_pin_ctrl = 0xEE;
    return config;
}

// Three text fields of 16 bytes take offsets 0 to 47 and the tail of 22 bytes fills the rest, 70
// in all. It is written independently of at_writer_config, so a moved or resized field shows up as
// a difference.
Bytes sample_config_bytes() {
    Bytes bytes(70, 0);
    std::memcpy(bytes.data(), "ABCDEFGHIJKLMNOP", 16);
    std::memcpy(bytes.data() + 16, "series", 6);
    std::memcpy(bytes.data() + 32, "model", 5);
    // The fields follow each other without padding: six single bytes at 48 to 53, then
    // limit_number at 54, which is not a multiple of four. The wider fields are in little-endian
    // order.
    const uint8_t tail[] = {1,    2,    3,    4,    5, 6, 0x0D, 0x0C, 0x0B, 0x0A, 7,
                            0x22, 0x11, 0x44, 0x33, 8, 9, 0x66, 0x55, 0x88, 0x77, 0xEE};
    std::memcpy(bytes.data() + 48, tail, sizeof tail);
    return bytes;
}

// One request and what must appear on the link for it. The cases give the code as a plain number,
// so they also hold the engine's constants to their values.
struct EncodingCase {
    const char *name;
    std::function<bool(at_context *)> call;
    uint32_t code;
    Bytes payload; // exactly the payload_length bytes that go out
    uint32_t timeout;
    Reply reply;
};

// gtest prints the parameter of a failed test through this operator; without it the message would
// show a raw dump of the object.
std::ostream &operator<<(std::ostream &out, const EncodingCase &c) {
    return out << c.name;
}

const Bytes address = u32_bytes(0x08000000);

// Address and size, four bytes each. The same eight bytes also serve as the head of a memory
// reply.
Bytes memory_read(uint32_t size) {
    return cat({address, u32_bytes(size)});
}

// Nine bytes of head, then the data, so 22 bytes of data make a payload of 31. The data comes from
// data300, hence length must not exceed 300.
Bytes broadcast_payload(uint8_t byte_param, uint32_t word_param, size_t length) {
    return cat({{byte_param},
                u32_bytes(word_param),
                u32_bytes(static_cast<uint32_t>(length)),
                slice(data300, 0, length)});
}

// The expected payloads record how sizes are limited: a read of 257 asks for 256, and writes and
// broadcasts of 300 carry 256. A project chunk is instead padded, so 10 bytes are followed by 246
// zeros while its size field still says 10.
std::vector<EncodingCase> encoding_cases() {
    // The destinations are static because the lambdas capture nothing and run after this function
    // has returned. They are shared between cases, which is harmless as only the request is
    // examined.
    static at_writer_info info;
    static at_writer_config config;
    static at_target_id id;
    static const at_memory_block *block;
    static const at_option_byte *option_byte;
    static const at_project_info *project;
    static at_offline_status offline;
    static at_broadcast_msg answer;
    const Reply ack = Reply::ack();
    // A size of 0 and no data are enough here, since the read is accepted on the code of the
    // reply.
    const Reply block_reply = Reply::data(AT_RSP_TARGET_MEMORY, memory_read(0));
    const Reply broadcast_reply = Reply::data(AT_RSP_BROADCAST, pattern(265));
    return {
        {"get_writer_info", [](at_context *c) { return at_get_writer_info(c, &info); }, 1, zeros4,
         5000, Reply::data(AT_RSP_WRITER_INFO, pattern(64))},
        {"get_writer_config", [](at_context *c) { return at_get_writer_config(c, &config); }, 3,
         zeros4, 5000, Reply::data(AT_RSP_WRITER_CONFIG, pattern(70))},
        {"set_writer_config",
         [](at_context *c) {
             const at_writer_config sample = sample_config();
             return at_set_writer_config(c, &sample);
         },
         5, sample_config_bytes(), 5000, ack},
        {"set_baudrate_115200",
         [](at_context *c) { return at_set_baudrate(c, 115200); },
         6,
         {0x00, 0xC2, 0x01, 0x00},
         5000,
         ack},
        {"target_init", [](at_context *c) { return at_target_init(c); }, 100, zeros4, 5000, ack},
        {"target_status", [](at_context *c) { return at_target_status(c); }, 101, zeros4, 5000,
         ack},
        {"get_target_id", [](at_context *c) { return at_get_target_id(c, &id); }, 102, zeros4, 5000,
         Reply::data(AT_RSP_TARGET_ID, pattern(17))},
        {"read_memory_255",
         [](at_context *c) { return at_read_target_memory(c, 0x08000000, 255, &block); }, 104,
         memory_read(255), 5000, block_reply},
        {"read_memory_256",
         [](at_context *c) { return at_read_target_memory(c, 0x08000000, 256, &block); }, 104,
         memory_read(256), 5000, block_reply},
        {"read_memory_257",
         [](at_context *c) { return at_read_target_memory(c, 0x08000000, 257, &block); }, 104,
         memory_read(256), 5000, block_reply},
        {"read_memory_0",
         [](at_context *c) { return at_read_target_memory(c, 0x08000000, 0, &block); }, 104,
         memory_read(0), 5000, block_reply},
        {"target_106", [](at_context *c) { return at_target_106(c, 1234); }, 106, zeros4, 1234,
         ack},
        {"erase_target_sector",
         [](at_context *c) { return at_erase_target_sector(c, 0x08001234, 0x10, 10000); }, 107,
         cat({u32_bytes(0x08001234), u32_bytes(0x10)}), 10000, ack},
        {"target_108",
         [](at_context *c) { return at_target_108(c, 0xCAFEBABE); },
         108,
         {0xBE, 0xBA, 0xFE, 0xCA},
         5000,
         ack},
        {"write_memory_300_sends_256",
         [](at_context *c) { return at_write_target_memory(c, 0x08000000, data300.data(), 300); },
         109, cat({address, u32_bytes(256), slice(data300, 0, 256)}), 5000, ack},
        {"write_memory_0",
         [](at_context *c) { return at_write_target_memory(c, 0x08000000, nullptr, 0); }, 109,
         cat({address, u32_bytes(0)}), 5000, ack},
        {"read_option_byte", [](at_context *c) { return at_read_option_byte(c, &option_byte); },
         110, zeros4, 5000, Reply::data(AT_RSP_OPTION_BYTE, u32_bytes(0))},
        {"write_vendor_option_byte",
         [](at_context *c) { return at_write_vendor_option_byte(c, 4321); }, 112, zeros4, 4321,
         ack},
        {"write_user_option_byte", [](at_context *c) { return at_write_user_option_byte(c, 5000); },
         113, zeros4, 5000, ack},
        {"writer_300", [](at_context *c) { return at_writer_300(c, 300); }, 300, zeros4, 300, ack},
        {"run_factory_firmware", [](at_context *c) { return at_run_factory_firmware(c, 10000); },
         301, zeros4, 10000, ack},
        {"get_project_info", [](at_context *c) { return at_get_project_info(c, &project); }, 200,
         zeros4, 5000, Reply::data(AT_RSP_PROJECT_INFO, pattern(9))},
        {"project_204", [](at_context *c) { return at_project_204(c); }, 204, zeros4, 5000, ack},
        {"start_offline", [](at_context *c) { return at_start_offline(c); }, 205, zeros4, 5000,
         ack},
        {"query_offline", [](at_context *c) { return at_query_offline(c, &offline); }, 206, zeros4,
         5000, Reply::frame(busy_frame(1, 0))},
        {"load_project_data",
         [](at_context *c) { return at_load_project_data(c, data300.data(), 10, 0x300); }, 203,
         cat({u32_bytes(0x300), u32_bytes(10), slice(data300, 0, 10), Bytes(246, 0)}), 5000, ack},
        {"broadcast_22",
         [](at_context *c) { return at_broadcast(c, data300.data(), 22, 0x11223344); }, 400,
         broadcast_payload(0, 0x11223344, 22), 100, broadcast_reply},
        {"broadcast_255", [](at_context *c) { return at_broadcast(c, data300.data(), 255, 1); },
         400, broadcast_payload(0, 1, 255), 100, broadcast_reply},
        {"broadcast_300_sends_256",
         [](at_context *c) { return at_broadcast(c, data300.data(), 300, 1); }, 400,
         broadcast_payload(0, 1, 256), 100, broadcast_reply},
        {"broadcast_ex_wait",
         [](at_context *c) {
             // The call takes the word before the byte, while on the link the byte comes first.
             return at_broadcast_ex(c, data300.data(), 22, 0x01020304, 0x7E, true, &answer, 2000);
         },
         400, broadcast_payload(0x7E, 0x01020304, 22), 2000, broadcast_reply},
        {"broadcast_ex_no_wait_ignores_timeout",
         [](at_context *c) {
             // The 3000 ms must not reach the link: without the wait flag the request goes out
             // with 100 ms, and no place for an answer is needed.
             return at_broadcast_ex(c, data300.data(), 22, 5, 6, false, nullptr, 3000);
         },
         400, broadcast_payload(6, 5, 22), 100, broadcast_reply},
    };
}

class Encoding : public WriterTest, public ::testing::WithParamInterface<EncodingCase> {};

// The reply is one the operation accepts, so the call succeeds after a single request and that
// request can be compared in full.
TEST_P(Encoding, RequestOnTheLink) {
    const EncodingCase &c = GetParam();
    answer_all(c.reply);
    EXPECT_TRUE(c.call(&ctx));
    const auto requests = writer.requests();
    // Stops the test before the indexing below if nothing was sent.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].code, c.code);
    EXPECT_EQ(requests[0].payload, c.payload);
    // The framing adds 20 bytes around the payload, so a request with four bytes of parameters
    // takes 24 on the link.
    EXPECT_EQ(requests[0].wire.size(), c.payload.size() + 20);
    EXPECT_EQ(requests[0].timeout, c.timeout);
}

// The names become part of the test names, so each has to be unique and free of anything but
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Operations, Encoding, ::testing::ValuesIn(encoding_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// The engine does not clear the outgoing payload between requests: target_init sends the four
// bytes that set_baudrate wrote, low byte first. Clearing the frame would change what goes out on
// the link.
TEST_F(WriterTest, ParameterlessRequestCarriesWhatThePreviousOneLeft) {
    answer_all(Reply::ack());
    ASSERT_TRUE(at_set_baudrate(&ctx, 0x11223344));
    ASSERT_TRUE(at_target_init(&ctx));
    EXPECT_EQ(writer.requests()[1].payload, (Bytes{0x44, 0x33, 0x22, 0x11}));
}

// Each record is compared over its full size with the bytes of the reply, so these records must
// keep the exact layout of the payload.
TEST_F(WriterTest, RecordsAreCopiedWhole) {
    Bytes info_bytes = pattern(64, 2);
    std::memset(info_bytes.data() + 8, 'S', 32); // a serial number filling its field
    answer_all(Reply::data(AT_RSP_WRITER_INFO, info_bytes));
    at_writer_info info;
    ASSERT_TRUE(at_get_writer_info(&ctx, &info));
    EXPECT_EQ(std::memcmp(&info, info_bytes.data(), sizeof info), 0);

    answer_all(Reply::data(AT_RSP_WRITER_CONFIG, sample_config_bytes()));
    at_writer_config config;
    ASSERT_TRUE(at_get_writer_config(&ctx, &config));
    const at_writer_config expected = sample_config();
    EXPECT_EQ(std::memcmp(&config, &expected, sizeof config), 0);
    // The braces make a copy of the field. gtest takes its arguments by reference, and a reference
    // should not be bound to a field at an unaligned offset.
    EXPECT_EQ(int32_t{config.limit_number}, 0x0A0B0C0D);
    EXPECT_EQ(uint16_t{config.power_off_debounce}, 0x7788);

    // id_length is passed through even when it exceeds the id field.
    const Bytes id_bytes = cat({{20}, pattern(16, 4)});
    answer_all(Reply::data(AT_RSP_TARGET_ID, id_bytes));
    at_target_id id;
    ASSERT_TRUE(at_get_target_id(&ctx, &id));
    EXPECT_EQ(std::memcmp(&id, id_bytes.data(), sizeof id), 0);
}

// The copy takes the size of the record, not the length of the reply. The two requests must run in
// this order, since the first one fills the frame area that shows through in the second.
TEST_F(WriterTest, ShortDataReplyStillFillsTheRecordFromTheFrameArea) {
    const Bytes earlier = pattern(70, 8);
    answer_all(Reply::data(AT_RSP_WRITER_CONFIG, earlier));
    at_writer_config config;
    ASSERT_TRUE(at_get_writer_config(&ctx, &config));

    answer_all(Reply::data(AT_RSP_WRITER_INFO, Bytes(10, 'n')));
    at_writer_info info;
    ASSERT_TRUE(at_get_writer_info(&ctx, &info));
    // The record has 64 bytes: 10 from the new reply and bytes 10 to 63 of the earlier one.
    const Bytes expected = cat({Bytes(10, 'n'), slice(earlier, 10, 54)});
    EXPECT_EQ(std::memcmp(&info, expected.data(), sizeof info), 0);
}

// These operations return the address of the payload inside ctx.rx_frame and copy nothing. A
// caller must use or copy the data before its next request.
TEST_F(WriterTest, PointerResultsShowTheLastFrame) {
    const Bytes block_bytes = cat({address, u32_bytes(4), {1, 2, 3, 4}});
    answer_all(Reply::data(AT_RSP_TARGET_MEMORY, block_bytes));
    const at_memory_block *block = nullptr;
    ASSERT_TRUE(at_read_target_memory(&ctx, 0x08000000, 4, &block));
    // An assertion rather than an expectation, because the lines below read through the pointer.
    ASSERT_EQ(static_cast<const void *>(block), ctx.rx_frame.payload);
    EXPECT_EQ(uint32_t{block->address}, 0x08000000u);
    EXPECT_EQ(uint32_t{block->size}, 4u);
    EXPECT_EQ(block->data[3], 4);

    // The next reply replaces what the pointer shows.
    answer_all(Reply::nack(0x01020304));
    EXPECT_FALSE(at_target_init(&ctx));
    // The refusal code occupies the first four payload bytes, which is where the old pointer sees
    // the address.
    EXPECT_EQ(uint32_t{block->address}, 0x01020304u);

    answer_all(Reply::data(AT_RSP_OPTION_BYTE, cat({u32_bytes(2), {0xA5, 0x5A}})));
    const at_option_byte *option_byte = nullptr;
    ASSERT_TRUE(at_read_option_byte(&ctx, &option_byte));
    ASSERT_EQ(static_cast<const void *>(option_byte), ctx.rx_frame.payload);
    EXPECT_EQ(uint32_t{option_byte->length}, 2u);
    EXPECT_EQ(option_byte->data[1], 0x5A);

    // One byte and two words, nine bytes in all, so size begins at offset 1 of the payload.
    answer_all(Reply::data(AT_RSP_PROJECT_INFO, cat({{1}, u32_bytes(16516), u32_bytes(0xC0FFEE)})));
    const at_project_info *project = nullptr;
    ASSERT_TRUE(at_get_project_info(&ctx, &project));
    ASSERT_EQ(static_cast<const void *>(project), ctx.rx_frame.payload);
    EXPECT_EQ(project->enabled, 1);
    EXPECT_EQ(uint32_t{project->size}, 16516u);
    EXPECT_EQ(uint32_t{project->crc32}, 0xC0FFEEu);
}

// Failure rows, driven over every operation.
class Failure : public WriterTest, public ::testing::WithParamInterface<Operation> {
protected:
    // The base class prepares the context and the writer first. Marking the outputs before each
    // test lets unchanged() detect any write made by the operation.
    void SetUp() override {
        WriterTest::SetUp();
        out.mark();
    }
    bool run() { return GetParam().call(&ctx, out); }
    Kind kind() const { return GetParam().kind; }
    // The kinds that need a data reply and so fail on a bare acknowledgement. Only pointer
    // operations name a slot in the table; for the other kinds here the slot is None.
    bool is_data_reading() const {
        return kind() == Kind::Record || kind() == Kind::Pointer || kind() == Kind::Broadcast ||
               kind() == Kind::BroadcastWait;
    }

    Outputs out;
};

// The code in the refusal becomes the last error as it stands, even for the two kinds that return
// true. Pointer operations must have set their result to null.
TEST_P(Failure, RefusalGivesTheWritersCode) {
    answer_all(Reply::nack(0x4E41434B));
    // Offline queries report a refusal as a state; a broadcast without wait counts it delivered.
    EXPECT_EQ(run(), kind() == Kind::Offline || kind() == Kind::Broadcast);
    EXPECT_EQ(at_last_error(&ctx), 0x4E41434Bu);
    // The last argument only exempts the offline state from the comparison; its value is checked
    // just below.
    EXPECT_TRUE(out.unchanged(GetParam().slot, kind() == Kind::Offline));
    if (kind() == Kind::Offline) {
        EXPECT_EQ(out.offline.state, uint32_t{AT_OFFLINE_FAILED});
    }
    // A refusal is not retried, and a download stops at its refused announcement without sending
    // data.
    EXPECT_EQ(writer.request_count(), 1u);
}

// An acknowledgement clears the last error even where the operation returns false, so an error of
// 0 alone does not mean success. The plain broadcast fails here although it counts a refusal as
// delivered. No request count is checked, since a download goes on to send its chunks.
TEST_P(Failure, AcknowledgementIsNoDataReply) {
    answer_all(Reply::ack());
    const bool acknowledged = kind() == Kind::Ack || kind() == Kind::Download;
    EXPECT_EQ(run(), acknowledged || kind() == Kind::Offline);
    EXPECT_EQ(at_last_error(&ctx), 0u);
    EXPECT_TRUE(
        out.unchanged(is_data_reading() ? GetParam().slot : Slot::None, kind() == Kind::Offline));
    if (kind() == Kind::Offline) {
        EXPECT_EQ(out.offline.state, uint32_t{AT_OFFLINE_DONE});
    }
}

// The reply has a code that no operation expects. The last error keeps the value it had before the
// call, so only the return value tells the caller of the failure. An offline query takes such a
// reply as done.
TEST_P(Failure, UnexpectedReplyLeavesTheLastError) {
    answer_all(Reply::data(0x4242, pattern(16)));
    EXPECT_EQ(run(), kind() == Kind::Offline);
    EXPECT_EQ(at_last_error(&ctx), unchanged_error);
    EXPECT_TRUE(out.unchanged(GetParam().slot, kind() == Kind::Offline));
    if (kind() == Kind::Offline) {
        EXPECT_EQ(out.offline.state, uint32_t{AT_OFFLINE_DONE});
    }
    EXPECT_EQ(writer.request_count(), 1u);
}

// An offline query reports no state when its request could not be written, in contrast to a
// refusal: it returns false and the whole record stays marked. The plain broadcast still returns
// true, yet the last error is set.
TEST_P(Failure, WriteFailure) {
    answer_all(Reply::failed_write());
    EXPECT_EQ(run(), kind() == Kind::Broadcast);
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_WRITE_FAILED);
    EXPECT_TRUE(out.unchanged(GetParam().slot));
    EXPECT_EQ(writer.request_count(), 1u);
}

// Without a write function the request is still built in tx_frame, as its code shows, but nothing
// is sent.
TEST_P(Failure, NoWriter) {
    ctx.write_fn = nullptr;
    EXPECT_EQ(run(), kind() == Kind::Broadcast);
    EXPECT_EQ(at_last_error(&ctx), AT_ERR_NO_WRITER);
    EXPECT_TRUE(out.unchanged(GetParam().slot));
    EXPECT_EQ(ctx.tx_frame.code, GetParam().command);
    EXPECT_EQ(writer.request_count(), 0u);
}

// Here even the pointer results keep their marker, so the context has to be checked before the
// output is set to null. The plain broadcast returns false too.
TEST_P(Failure, MissingContext) {
    EXPECT_FALSE(GetParam().call(nullptr, out));
    EXPECT_TRUE(out.unchanged(Slot::None));
    EXPECT_EQ(writer.request_count(), 0u);
}

// Every row of the table is run through each of the tests above, so a new operation needs only a
// new row.
INSTANTIATE_TEST_SUITE_P(AllOperations, Failure, ::testing::ValuesIn(operations()), operation_name);

// Argument checks come before anything else: the call returns false, sends no request and does not
// touch the last error. The size is 4 in the write case because a null pointer with size 0 is a
// valid write, as write_memory_0 shows.
TEST_F(WriterTest, MissingArgumentsSendNothingAndKeepTheLastError) {
    // With this reply ready, a request sent by mistake would be answered and counted instead of
    // waiting for its time-out.
    answer_all(Reply::ack());
    const uint8_t data[4] = {};
    const struct {
        const char *name;
        std::function<bool()> call;
    } cases[] = {
        {"writer_info", [&] { return at_get_writer_info(&ctx, nullptr); }},
        {"writer_config", [&] { return at_get_writer_config(&ctx, nullptr); }},
        {"set_writer_config", [&] { return at_set_writer_config(&ctx, nullptr); }},
        {"target_id", [&] { return at_get_target_id(&ctx, nullptr); }},
        {"read_memory", [&] { return at_read_target_memory(&ctx, 0, 4, nullptr); }},
        {"write_memory", [&] { return at_write_target_memory(&ctx, 0, nullptr, 4); }},
        {"option_byte", [&] { return at_read_option_byte(&ctx, nullptr); }},
        {"project_info", [&] { return at_get_project_info(&ctx, nullptr); }},
        {"query_offline", [&] { return at_query_offline(&ctx, nullptr); }},
        {"load_project_name", [&] { return at_load_project(&ctx, nullptr, data, 4, nullptr); }},
        {"load_project_image", [&] { return at_load_project(&ctx, "p", nullptr, 4, nullptr); }},
        {"load_project_data", [&] { return at_load_project_data(&ctx, nullptr, 4, 0); }},
        {"broadcast", [&] { return at_broadcast(&ctx, nullptr, 4, 0); }},
        {"broadcast_ex", [&] { return at_broadcast_ex(&ctx, nullptr, 4, 0, 0, true, nullptr, 0); }},
    };
    // The last error is checked after each call, so a change is reported under the name of its
    // case. One count after the loop covers all the calls, since the writer's requests add up.
    for (const auto &c : cases) {
        EXPECT_FALSE(c.call()) << c.name;
        EXPECT_EQ(at_last_error(&ctx), unchanged_error) << c.name;
    }
    EXPECT_EQ(writer.request_count(), 0u);
}

} // namespace
