// Fuzzes the operations: each engine operation answered by a writer that draws its replies from
// the input (fake_writer.hpp). For every request the harness predicts, from the reference model
// of the receive path, how the exchange ends (which reply is taken, or a time-out), and then checks
// the operation's result, last error, copied record or returned pointer against the operation's
// rules. The context sits alone on the heap so that a read past it is caught.
//
// Input: one flag byte (bit 0 encryption, bit 1 an event callback, bits 2-3 both set: a zeroed
// context that never saw at_init, bit 4 a clock that starts near its 32-bit wrap, bit 5
// AT_OPT_RESYNC, bit 6 a wait hook in place of the poll), one clock byte,
// then operations until the input ends: a selector byte, a variant byte, the operation's own
// operands, and one reply per request it sends. KVAT_FUZZ_SHOW=1 in the environment traces them.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <string>

#include "at_engine.h"
#include "fake_writer.hpp"
#include "fuzz_support.hpp"
#include "rx_model.hpp"

using namespace kvat_fuzz;

namespace {

// How one exchange is expected to end. Reply covers whichever frame was taken other than a NACK,
// so a caller that needs success must still look at code; Refused is a NACK; Failed is a time-out,
// a failed write or a missing writer, and leaves code at 0.
struct Outcome {
    enum Kind { Reply, Refused, Failed } kind = Failed;
    uint32_t code = 0;  // of the reply taken
    uint32_t error = 0; // last error once the exchange is over
};

struct Txn {
    // Points at Harness::taken, so it holds only until the next txn() call overwrites that copy.
    const Request *request = nullptr; // null when no writer was there to see it
    Outcome outcome;
};

// Rounds up to a multiple of 16: 12 gives 16, 16 stays 16, 17 gives 32. The sum wraps for values
// within 15 of the 32-bit limit, which is why raw_exchange does its own rounding in 64 bits.
uint32_t align16(uint32_t value) {
    return (value + 15) / 16 * 16;
}

// Request payload sizes by command code; 109 and 400 read their data length from the payload.
uint64_t payload_size(uint32_t code, const uint8_t *payload) {
    switch (code) {
    case AT_CMD_SET_WRITER_CONFIG:
        return 70;
    case AT_CMD_READ_TARGET_MEMORY:
    case AT_CMD_ERASE_TARGET_SECTOR:
        return 8;
    case AT_CMD_LOAD_PROJECT:
        return 24;
    case AT_CMD_LOAD_PROJECT_DATA:
        return 264;
    case AT_CMD_WRITE_TARGET_MEMORY:
        // Widened before the addition, because a length word of 0xFFFFFFFF would otherwise wrap to
        // a size of 7. The 8 added bytes are the address and the length ahead of the data.
        return uint64_t{at_get_u32(payload + 4)} + 8;
    case AT_CMD_BROADCAST:
        // One parameter byte and one parameter word come before the length, which puts the length
        // at offset 5 and the data at offset 9.
        return uint64_t{at_get_u32(payload + 5)} + 9;
    case AT_CMD_GET_WRITER_INFO:
    case AT_CMD_GET_WRITER_CONFIG:
    case AT_CMD_SET_BAUDRATE:
    case AT_CMD_TARGET_INIT:
    case AT_CMD_TARGET_STATUS:
    case AT_CMD_GET_TARGET_ID:
    case AT_CMD_TARGET_106:
    case AT_CMD_TARGET_108:
    case AT_CMD_READ_OPTION_BYTE:
    case AT_CMD_WRITE_VENDOR_OPTION_BYTE:
    case AT_CMD_WRITE_USER_OPTION_BYTE:
    case AT_CMD_GET_PROJECT_INFO:
    case AT_CMD_PROJECT_204:
    case AT_CMD_START_OFFLINE:
    case AT_CMD_QUERY_OFFLINE:
    case AT_CMD_WRITER_300:
    case AT_CMD_RUN_FACTORY_FIRMWARE:
        return 4;
    default:
        // A code with no entry goes out with an empty payload, leaving a body of 8 bytes.
        return 0;
    }
}

bool all_bytes(const void *data, size_t n, uint8_t value) {
    const auto *bytes = static_cast<const uint8_t *>(data);
    return std::all_of(bytes, bytes + n, [value](uint8_t b) { return b == value; });
}

struct Harness;
// The engine's callbacks carry no pointer to the harness, so they find it here. It is set before
// the first operation and cleared after the last delivery.
Harness *current = nullptr;

// KVAT_FUZZ_SHOW=1 traces operations and predicted outcomes, for looking into a finding.
const bool show = std::getenv("KVAT_FUZZ_SHOW") != nullptr;

// Runs the engine and the model side by side. While an operation runs, predict() queues an
// expected outcome for each request and deliver() feeds the same bytes to both; once it has
// returned, txn() takes the predictions in order and finish() compares the end states. The
// writer's callbacks capture this, so a Harness has to stay where it was built.
struct Harness {
    explicit Harness(const uint8_t *data, size_t size)
        : in(data, size), writer(
                              in, [this](const Bytes &b) { deliver(b); },
                              [this](const Request &r, const std::vector<Bytes> &late,
                                     const Reply &reply) { predict(r, late, reply); }) {}

    FuzzInput in;
    // make_unique value-initialises, so the context starts zeroed; the runs that skip at_init work
    // on it in that state.
    std::unique_ptr<at_context> ctx = std::make_unique<at_context>();
    RxModel model;
    bool encrypt = false;
    // True until initialise() has run on a context that began without at_init. Meanwhile txn()
    // expects AT_ERR_NO_WRITER and looks for no request.
    bool no_writer = false;
    // Events the engine reported since the last comparison in deliver().
    std::vector<int32_t> seen;
    // Filled at the back by predict() and emptied at the front by txn(), so an operation of
    // several exchanges is checked in sending order.
    std::deque<std::pair<Request, Outcome>> txns;
    Request taken; // the request of the last txn()
    FakeWriter writer;
    std::vector<at_progress> progress_calls;

    // Compares acceptance, state and reported events after each batch, so a divergence shows at
    // the batch that caused it. Both event lists are cleared afterwards, or the next comparison
    // would count these events again.
    void deliver(const Bytes &b) {
        const bool accepted = at_input(ctx.get(), batch_data(b), static_cast<uint32_t>(b.size()));
        FUZZ_CHECK(accepted == model.input(b.data(), b.size()));
        check_matches(*ctx, model);
        FUZZ_CHECK(seen == model.callbacks);
        seen.clear();
        model.callbacks.clear();
    }

    // How the exchange of this request will end, given every byte that will reach the context.
    void predict(const Request &request, const std::vector<Bytes> &late, const Reply &reply) {
        // An operation of several exchanges: the last one's outcome is in the context by now.
        if (!txns.empty()) {
            // The simulation below starts from this value, and a reply that is neither ACK nor
            // NACK ends with whatever error the simulation then holds.
            model.last_error = txns.back().second.error;
        }
        model.reset(); // the engine emptied its receive state before writing
        // The future is played on a copy. The real model advances only in deliver(), as the bytes
        // actually arrive.
        RxModel m = model;
        // Late bytes go in ahead of the reply, after the reset, so a frame they complete can be
        // taken as the answer to this request.
        for (const Bytes &b : late) {
            m.input(b.data(), b.size());
        }
        // The time-out is the starting assumption; only a failed write or a frame seen in time
        // replaces it. With a timeout of 0 the loop below does not run and the time-out stands.
        Outcome o{Outcome::Failed, 0, AT_ERR_TIMEOUT};
        if (reply.write_fails) {
            o.error = AT_ERR_WRITE_FAILED;
            txns.emplace_back(request, o);
            return;
        }
        std::vector<Batch> later;
        for (const Batch &batch : reply.batches) {
            if (batch.delay == 0) {
                m.input(batch.bytes.data(), batch.bytes.size());
            } else {
                // Set aside with its delay, since whether it counts depends on the request's
                // time-out.
                later.push_back(batch);
            }
        }
        // The sort must be stable: batches with equal delays are pieces of one byte stream and
        // have to keep the order they were drawn in.
        std::stable_sort(later.begin(), later.end(),
                         [](const Batch &a, const Batch &b) { return a.delay < b.delay; });
        // The wait looks after each 1 ms sleep, first at 1 ms, last at the time-out itself.
        size_t next = 0;
        // The model can change only when a batch arrives, so the loop jumps from delay to delay
        // instead of counting each millisecond. With a timeout of 100 and one batch at 40, it
        // looks at 1, then at 40, and takes the frame there; with the batch at 101 the loop ends
        // and the time-out stands.
        uint64_t tick = 1;
        while (tick <= request.timeout) {
            // All batches due by this tick go in before the look, because the wait sees only their
            // combined effect.
            while (next < later.size() && later[next].delay <= tick) {
                m.input(later[next].bytes.data(), later[next].bytes.size());
                ++next;
            }
            if (m.event == AT_EVENT_FRAME) {
                o.code = m.frame_code();
                if (o.code == AT_RSP_ACK) {
                    o = {Outcome::Reply, o.code, 0};
                } else if (o.code == AT_RSP_NACK) {
                    // A refusal carries its error code in the first payload word. With fewer than
                    // 4 payload bytes there is no whole word to read, and AT_ERR_BAD_FRAME is
                    // expected instead.
                    o = {Outcome::Refused, o.code,
                         m.frame_payload_length() >= 4 ? at_get_u32(m.frame_payload())
                                                       : AT_ERR_BAD_FRAME};
                } else {
                    // Only an ACK clears the error; a data reply leaves the one the receive path
                    // holds.
                    o = {Outcome::Reply, o.code, m.last_error};
                }
                break;
            }
            // No bytes are left to arrive, so no frame can complete before the time-out.
            if (next == later.size()) {
                break;
            }
            tick = later[next].delay;
        }
        if (show) {
            std::fprintf(stderr, "  request %u timeout %u: kind %d code %08X error %u\n",
                         request.code, request.timeout, o.kind, o.code, o.error);
        }
        txns.emplace_back(request, o);
    }

    // The next exchange the operation had to make: its command and time-out are checked, and so
    // is the frame as it went out.
    Txn txn(uint32_t code, uint32_t timeout) {
        if (no_writer) {
            // Without a writer predict() does not run, so its reset of the receive state has to be
            // done here.
            model.reset();
            return {nullptr, {Outcome::Failed, 0, AT_ERR_NO_WRITER}};
        }
        // An empty queue here means the operation returned without sending a request its rules
        // demand.
        FUZZ_CHECK(!txns.empty());
        taken = txns.front().first;
        const Outcome o = txns.front().second;
        txns.pop_front();
        FUZZ_CHECK(taken.code == code);
        FUZZ_CHECK(taken.timeout == timeout);
        const uint8_t *wire = taken.wire.data();
        const uint64_t n = payload_size(code, taken.payload());
        // The frame is 8 bytes, then the body, then a 4-byte CRC; the body is 8 bytes and the
        // payload. A 4-byte payload gives a body of 12 and a frame of 24 bytes, or 28 with
        // encryption, where the body is padded to 16.
        const uint32_t body = static_cast<uint32_t>(n) + 8;
        const uint32_t length = (encrypt ? align16(body) : body) + 12;
        FUZZ_CHECK(std::memcmp(wire, AT_MAGIC, 4) == 0);
        FUZZ_CHECK(taken.length() == length && taken.wire.size() == length);
        FUZZ_CHECK(taken.payload_length() == n);
        // The CRC covers all that precedes it, padding included, and is recomputed with the
        // harness's reference function rather than the engine's.
        FUZZ_CHECK(at_get_u32(wire + length - 4) == reference_crc32(wire, length - 4));
        return {&taken, o};
    }

    void expect_payload(const Txn &t, size_t offset, const void *bytes, size_t n) {
        // With no request there is nothing to compare, which spares callers a separate path for
        // the context without a writer.
        if (t.request != nullptr) {
            // The payload starts at byte 16 of the frame. The bound is checked first so that the
            // comparison stays inside the captured bytes.
            FUZZ_CHECK(16 + offset + n <= t.request->wire.size());
            FUZZ_CHECK(std::memcmp(t.request->payload() + offset, bytes, n) == 0);
        }
    }
    // Builds the word as bytes, so the offset need not be aligned; broadcast() looks at offsets 1
    // and 5.
    void expect_word(const Txn &t, size_t offset, uint32_t value) {
        uint8_t word[4];
        at_put_u32(word, value);
        expect_payload(t, offset, word, 4);
    }

    // After each operation: no request left unexplained, and the context as the model says.
    void finish(uint32_t expected_error) {
        if (show) {
            std::fprintf(stderr, "  expected error %u, engine %u\n", expected_error,
                         at_last_error(ctx.get()));
        }
        // A prediction still queued means the engine sent more requests than the operation's rules
        // allow for.
        FUZZ_CHECK(txns.empty());
        model.last_error = expected_error;
        check_matches(*ctx, model);
        if (!no_writer) {
            FUZZ_CHECK(std::memcmp(ctx->tx_frame.magic, AT_MAGIC, 4) == 0);
        }
    }
};

void record_event(at_context *ctx, int32_t event) {
    FUZZ_CHECK(current != nullptr && ctx == current->ctx.get());
    // The event must already be readable from the context when the callback runs, so the engine
    // has to store it before calling out.
    FUZZ_CHECK(at_get_event(ctx) == event);
    current->seen.push_back(event);
}

void record_progress(const at_progress *progress) {
    FUZZ_CHECK(progress != nullptr);
    // Copied by value, so that load_project() can go through the calls after the operation has
    // returned.
    current->progress_calls.push_back(*progress);
}

// A Reply may hold another code than ACK, so the kind alone does not show success.
bool acknowledged(const Outcome &o) {
    return o.kind == Outcome::Reply && o.code == AT_RSP_ACK;
}

uint32_t caller_timeout(FuzzInput &in) {
    static const uint32_t table[] = {0, 1, 2, 100, 5000, 10000, 4999};
    const uint8_t pick = in.u8();
    // Values below 224 fall on the table, 32 for each of its 7 entries; the other 32 of 256 draw a
    // free 16-bit time-out.
    return pick < 7 * 32 ? table[pick % 7] : in.u16();
}

uint32_t data_length(FuzzInput &in) {
    static const uint32_t table[] = {0, 1, 22, 255, 256, 257, 300, 0xFFFFFFFFu};
    const uint8_t pick = in.u8();
    // Three draws in four use the table, 24 byte values to an entry; the rest give 0 to 1099. The
    // entries 255, 256 and 257 lie around the 256 data bytes that a 264-byte
    // AT_CMD_LOAD_PROJECT_DATA payload has after its two words.
    return pick < 8 * 24 ? table[pick % 8] : in.u16() % 1100;
}

Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        // 31 is odd, so 256 consecutive bytes all differ, and data sent from a slightly wrong
        // position does not match. A seed of 0 gives 0, 31, 62 and so on.
        b[i] = static_cast<uint8_t>(seed ^ (i * 31));
    }
    return b;
}

// Reading operations that copy a record: on the expected reply the record is the payload's start,
// on anything else it keeps what it held.
template <typename Record, typename Call>
void read_record(Harness &h, bool null_record, uint32_t command, uint32_t reply, Call call) {
    // A null argument must be refused without touching the last error, so the value from before
    // the call is kept for that comparison.
    const uint32_t before = h.model.last_error;
    Record record;
    // A known filler makes a partial or unwanted copy visible after a failure.
    std::memset(&record, 0xA5, sizeof record);
    const bool result = call(h.ctx.get(), null_record ? nullptr : &record);
    if (null_record) {
        FUZZ_CHECK(!result);
        h.finish(before);
        return;
    }
    // txn() comes after the call because the prediction is made while the engine writes its
    // request.
    const Txn t = h.txn(command, AT_DEFAULT_TIMEOUT_MS);
    const bool ok = t.outcome.kind == Outcome::Reply && t.outcome.code == reply;
    FUZZ_CHECK(result == ok);
    if (ok) {
        FUZZ_CHECK(std::memcmp(&record, h.model.frame_payload(), sizeof record) == 0);
    } else {
        FUZZ_CHECK(all_bytes(&record, sizeof record, 0xA5));
    }
    h.finish(t.outcome.error);
}

// Reading operations that hand out a pointer into the last frame: null on every failure.
template <typename Record, typename Call>
void read_in_place(Harness &h, bool null_place, uint32_t command, uint32_t reply, Call call) {
    const uint32_t before = h.model.last_error;
    // The harness's own address serves as a marker that is neither null nor the frame's payload,
    // so a failure that forgets to clear the pointer is caught. Nothing is read through it.
    const auto *untouched = reinterpret_cast<const Record *>(&h);
    const Record *place = untouched;
    const bool result = call(h.ctx.get(), null_place ? nullptr : &place);
    if (null_place) {
        FUZZ_CHECK(!result && place == untouched);
        h.finish(before);
        return;
    }
    const Txn t = h.txn(command, AT_DEFAULT_TIMEOUT_MS);
    const bool ok = t.outcome.kind == Outcome::Reply && t.outcome.code == reply;
    FUZZ_CHECK(result == ok);
    // The pointer must lead into the context itself, not to a copy, so its address is compared and
    // not the bytes behind it.
    const auto *payload = reinterpret_cast<const Record *>(h.ctx->rx_frame.payload);
    FUZZ_CHECK(place == (ok ? payload : nullptr));
    h.finish(t.outcome.error);
}

// Operations whose only success is an acknowledgement.
template <typename Call, typename Payload>
void command(Harness &h, uint32_t code, uint32_t timeout, Call call, Payload payload_check) {
    const bool result = call(h.ctx.get());
    const Txn t = h.txn(code, timeout);
    payload_check(t);
    FUZZ_CHECK(result == acknowledged(t.outcome));
    h.finish(t.outcome.error);
}
// For commands where only the code, the time-out and the frame layout are checked.
template <typename Call> void command(Harness &h, uint32_t code, uint32_t timeout, Call call) {
    command(h, code, timeout, call, [](const Txn &) {});
}

void load_project(Harness &h, uint8_t variant) {
    const uint32_t before = h.model.last_error;
    std::string name;
    // Lengths run from 0 to 19, so 17, 18 and 19 exceed the 16-byte name field and must be
    // refused.
    const size_t name_length = h.in.u8() % 20;
    for (size_t i = 0; i < name_length; ++i) {
        // Setting the low bit keeps a zero byte out of the name; one would end the C string early
        // and make it shorter than name.size().
        name.push_back(static_cast<char>(h.in.u8() | 1));
    }
    uint32_t size = 0;
    switch ((variant >> 3) & 7) {
    case 0:
        size = 0;
        break;
    case 1:
        size = 16516;
        break;
    case 2:
        size = 0x80000000u; // more than the CRC entry can count
        break;
    default:
        size = h.in.u16() % 1300;
        break;
    }
    // A too large size is refused before the image is read, so a small one stands in for it.
    Bytes image = pattern(size > INT32_MAX ? 1 : std::max<uint32_t>(size, 1), variant);
    const bool null_name = (variant & 7) == 1;
    const bool null_image = (variant & 7) == 2;
    const bool with_progress = (variant & 0x40) == 0;
    h.progress_calls.clear();
    const bool result = at_load_project(h.ctx.get(), null_name ? nullptr : name.c_str(),
                                        null_image ? nullptr : image.data(), size,
                                        with_progress ? record_progress : nullptr);
    // The refusals are tested in the engine's expected order: null arguments first, leaving the
    // last error alone, then the name, then the size. A call wrong in two ways must report the
    // earlier one.
    if (null_name || null_image) {
        FUZZ_CHECK(!result);
        h.finish(before);
        return;
    }
    if (name.size() > 16) {
        FUZZ_CHECK(!result);
        h.finish(AT_ERR_NAME_TOO_LONG);
        return;
    }
    if (size > INT32_MAX) {
        FUZZ_CHECK(!result);
        h.finish(AT_ERR_REQUEST_TOO_LARGE);
        return;
    }
    Txn t = h.txn(AT_CMD_LOAD_PROJECT, AT_DEFAULT_TIMEOUT_MS);
    // The field is zero-filled, so a shorter name is padded and a name of exactly 16 bytes has no
    // terminator.
    uint8_t field[16] = {};
    std::memcpy(field, name.data(), name.size());
    h.expect_payload(t, 0, field, 16);
    h.expect_word(t, 16, size);
    h.expect_word(t, 20, reference_crc32(image.data(), size));
    bool ok = acknowledged(t.outcome);
    uint32_t error = t.outcome.error;
    size_t calls = 0;
    // Follows the transfer chunk by chunk and stops at the first exchange that is not
    // acknowledged, whose error becomes the final one. At 256 bytes a request, a size of 300 means
    // 256 bytes at offset 0 and 44 at offset 256; a size of 0 sends no data request.
    for (uint32_t done = 0; ok && done < size;) {
        const uint32_t chunk = std::min<uint32_t>(size - done, AT_DATA_MAX);
        t = h.txn(AT_CMD_LOAD_PROJECT_DATA, AT_DEFAULT_TIMEOUT_MS);
        h.expect_word(t, 0, done);
        h.expect_word(t, 4, chunk);
        h.expect_payload(t, 8, image.data() + done, chunk);
        ok = acknowledged(t.outcome);
        error = t.outcome.error;
        if (ok) {
            done += chunk;
            if (with_progress) {
                // Progress is due only after a chunk is acknowledged, and done includes that
                // chunk. The count is checked before the entry is read.
                FUZZ_CHECK(calls < h.progress_calls.size());
                FUZZ_CHECK(h.progress_calls[calls].total == size);
                FUZZ_CHECK(h.progress_calls[calls].done == done);
                ++calls;
            }
        }
    }
    FUZZ_CHECK(result == ok);
    // Catches surplus calls, such as one for a chunk that failed. Without a callback both counts
    // are 0.
    FUZZ_CHECK(h.progress_calls.size() == calls);
    h.finish(error);
}

void load_project_data(Harness &h, uint8_t variant) {
    const uint32_t before = h.model.last_error;
    const uint32_t length = data_length(h.in);
    const uint32_t offset = h.in.u32();
    // At least one byte, so that a length of 0 still has a pointer that is not null, and at most
    // AT_DATA_MAX, since a longer request must be refused before its data is read.
    const Bytes data = pattern(std::clamp<uint32_t>(length, 1, AT_DATA_MAX), variant);
    const bool null_data = (variant & 7) == 1;
    const bool result =
        at_load_project_data(h.ctx.get(), null_data ? nullptr : data.data(), length, offset);
    if (null_data) {
        FUZZ_CHECK(!result);
        h.finish(before);
        return;
    }
    if (length > AT_DATA_MAX) {
        FUZZ_CHECK(!result);
        h.finish(AT_ERR_REQUEST_TOO_LARGE);
        return;
    }
    const Txn t = h.txn(AT_CMD_LOAD_PROJECT_DATA, AT_DEFAULT_TIMEOUT_MS);
    h.expect_word(t, 0, offset);
    h.expect_word(t, 4, length);
    h.expect_payload(t, 8, data.data(), length);
    FUZZ_CHECK(result == acknowledged(t.outcome));
    h.finish(t.outcome.error);
}

void query_offline(Harness &h, uint8_t variant) {
    const uint32_t before = h.model.last_error;
    const bool null_status = (variant & 7) == 1;
    // Distinct values in each field show which ones the engine wrote; a field it has no news for
    // must keep its value.
    const at_offline_status initial{0xDEADBEEFu, {0x11111111u, 0x22222222u}};
    at_offline_status status = initial;
    const bool result = at_query_offline(h.ctx.get(), null_status ? nullptr : &status);
    if (null_status) {
        FUZZ_CHECK(!result);
        h.finish(before);
        return;
    }
    const Txn t = h.txn(AT_CMD_QUERY_OFFLINE, AT_DEFAULT_TIMEOUT_MS);
    at_offline_status expected = initial;
    bool expected_result = true;
    // A refusal still counts as a successful query, with AT_OFFLINE_FAILED as the answer. Only an
    // exchange without a reply makes the call return false, and then the status stays as it was.
    switch (t.outcome.kind) {
    case Outcome::Refused:
        expected.state = AT_OFFLINE_FAILED;
        break;
    case Outcome::Failed:
        expected_result = false;
        break;
    case Outcome::Reply:
        if (t.outcome.code == AT_RSP_BUSY) {
            expected.state = AT_OFFLINE_RUNNING;
            // The progress words mean something only in a busy reply, so in the other cases the
            // initial ones are expected back.
            expected.progress.total = at_get_u32(h.model.frame_payload());
            expected.progress.done = at_get_u32(h.model.frame_payload() + 4);
        } else {
            expected.state = AT_OFFLINE_DONE;
        }
        break;
    }
    FUZZ_CHECK(result == expected_result);
    FUZZ_CHECK(status.state == expected.state);
    FUZZ_CHECK(status.progress.total == expected.progress.total);
    FUZZ_CHECK(status.progress.done == expected.progress.done);
    h.finish(t.outcome.error);
}

void broadcast(Harness &h, uint8_t variant, bool short_form) {
    static const int32_t timeouts[] = {INT32_MIN, -1, 0, 50, 99, 100, 101, 5000};
    const uint32_t before = h.model.last_error;
    const uint32_t length = data_length(h.in);
    const uint32_t word_param = h.in.u32();
    // The short form takes neither this byte nor a time-out, so no input is spent on them and the
    // request must carry 0.
    const uint8_t byte_param = short_form ? 0 : h.in.u8();
    const int32_t timeout = short_form ? 0 : timeouts[h.in.u8() % 8];
    const bool wait = !short_form && (variant & 0x08) != 0;
    const bool with_answer = !short_form && (variant & 0x10) != 0;
    const bool null_data = (variant & 7) == 1;
    // Too long a broadcast is cut to AT_DATA_MAX and sent, unlike load_project_data(), where it is
    // refused.
    const uint32_t used = std::min(length, AT_DATA_MAX);
    // Exactly the bytes the engine may read, so that reading one more is caught.
    const Bytes data = pattern(std::max<uint32_t>(used, 1), variant);
    at_broadcast_msg answer;
    std::memset(&answer, 0xA5, sizeof answer);
    const void *data_arg = null_data ? nullptr : data.data();
    const bool result = short_form
                            ? at_broadcast(h.ctx.get(), data_arg, length, word_param)
                            : at_broadcast_ex(h.ctx.get(), data_arg, length, word_param, byte_param,
                                              wait, with_answer ? &answer : nullptr, timeout);
    if (null_data) {
        FUZZ_CHECK(!result);
        h.finish(before);
        return;
    }
    if (used == 0) {
        FUZZ_CHECK(!result);
        h.finish(AT_ERR_EMPTY_DATA);
        return;
    }
    // The minimum applies before the conversion to unsigned; otherwise a time-out of -1 would
    // become a wait of over 49 days. Without the wait flag the caller's time-out is ignored.
    const auto wait_ms =
        static_cast<uint32_t>(wait ? std::max<int32_t>(timeout, AT_BROADCAST_MIN_TIMEOUT_MS)
                                   : AT_BROADCAST_MIN_TIMEOUT_MS);
    const Txn t = h.txn(AT_CMD_BROADCAST, wait_ms);
    h.expect_payload(t, 0, &byte_param, 1);
    h.expect_word(t, 1, word_param);
    h.expect_word(t, 5, used);
    h.expect_payload(t, 9, data.data(), used);
    bool copied = false;
    if (t.outcome.kind != Outcome::Reply) {
        // Without the wait flag silence, a refusal or a failed write still counts as delivered.
        FUZZ_CHECK(result == !wait);
    } else if (t.outcome.code != AT_RSP_BROADCAST) {
        // A reply of the wrong type fails the call with or without the wait flag.
        FUZZ_CHECK(!result);
    } else {
        FUZZ_CHECK(result);
        copied = with_answer;
    }
    if (copied) {
        FUZZ_CHECK(std::memcmp(&answer, h.model.frame_payload(), sizeof answer) == 0);
    } else {
        FUZZ_CHECK(all_bytes(&answer, sizeof answer, 0xA5));
    }
    h.finish(t.outcome.error);
}

// A request built from whatever the payload holds: a data length left behind that would not fit
// in the frame must be refused before anything is sent.
void raw_exchange(Harness &h, uint8_t variant) {
    static const uint32_t codes[] = {
        AT_CMD_WRITE_TARGET_MEMORY, AT_CMD_BROADCAST,         2,          7, 0,
        AT_CMD_SET_WRITER_CONFIG,   AT_CMD_LOAD_PROJECT_DATA, 0xFFFFFFFFu};
    const uint8_t pick = h.in.u8();
    const uint32_t code = pick < 8 * 30 ? codes[pick % 8] : h.in.u32();
    const uint32_t timeout = caller_timeout(h.in);
    if (variant & 0x08) {
        // Overwrites the length word where payload_size() reads it: offset 4 for a memory write,
        // offset 5 for a broadcast.
        at_put_u32(h.ctx->tx_frame.payload + 4 + (variant & 0x10 ? 1 : 0), h.in.u32());
    }
    const bool only_ack = (variant & 0x20) != 0;
    const uint64_t body = payload_size(code, h.ctx->tx_frame.payload) + 8;
    // Worked out in 64 bits: a memory write with length 0xFFFFFFFF has a body of 4294967311 bytes,
    // which in 32 bits would wrap to 15 and seem to fit.
    const uint64_t length = (h.encrypt ? (body + 15) / 16 * 16 : body) + 12;
    const bool result =
        only_ack ? at_command(h.ctx.get(), code, timeout) : at_transact(h.ctx.get(), code, timeout);
    // Tested before txn(), so a context without a writer must report the size as well, not the
    // missing writer.
    if (length > AT_FRAME_MAX) {
        FUZZ_CHECK(!result);
        h.finish(AT_ERR_REQUEST_TOO_LARGE);
        return;
    }
    const Txn t = h.txn(code, timeout);
    // at_command succeeds only on an ACK, while at_transact succeeds on whichever reply is taken,
    // refusals excepted.
    FUZZ_CHECK(result == (only_ack ? acknowledged(t.outcome) : t.outcome.kind == Outcome::Reply));
    h.finish(t.outcome.error);
}

// Every operation with no context: false, and nothing sent.
void null_context(Harness &h) {
    at_writer_info info;
    at_writer_config config{};
    at_target_id id;
    at_offline_status status;
    at_broadcast_msg answer;
    const at_memory_block *block = nullptr;
    const at_option_byte *option = nullptr;
    const at_project_info *project = nullptr;
    const uint8_t byte = 0;
    FUZZ_CHECK(!at_init(nullptr, 0, FakeWriter::write, nullptr));
    FUZZ_CHECK(!at_input(nullptr, &byte, 1));
    FUZZ_CHECK(at_last_error(nullptr) == 0 && at_last_frame(nullptr) == nullptr);
    FUZZ_CHECK(!at_get_writer_info(nullptr, &info) && !at_get_writer_config(nullptr, &config));
    FUZZ_CHECK(!at_set_writer_config(nullptr, &config) && !at_set_baudrate(nullptr, 1));
    FUZZ_CHECK(!at_target_init(nullptr) && !at_target_status(nullptr));
    FUZZ_CHECK(!at_get_target_id(nullptr, &id) && !at_read_target_memory(nullptr, 0, 1, &block));
    FUZZ_CHECK(!at_target_106(nullptr, 1) && !at_erase_target_sector(nullptr, 0, 1, 1));
    FUZZ_CHECK(!at_target_108(nullptr, 1) && !at_write_target_memory(nullptr, 0, &byte, 1));
    FUZZ_CHECK(!at_read_option_byte(nullptr, &option) && !at_write_vendor_option_byte(nullptr, 1));
    FUZZ_CHECK(!at_write_user_option_byte(nullptr, 1) && !at_writer_300(nullptr, 1));
    FUZZ_CHECK(!at_run_factory_firmware(nullptr, 1) && !at_load_project(nullptr, "", &byte, 1, {}));
    FUZZ_CHECK(!at_load_project_data(nullptr, &byte, 1, 0) &&
               !at_get_project_info(nullptr, &project));
    FUZZ_CHECK(!at_project_204(nullptr) && !at_start_offline(nullptr));
    FUZZ_CHECK(!at_query_offline(nullptr, &status) &&
               !at_broadcast_ex(nullptr, &byte, 1, 0, 0, true, &answer, 1));
    FUZZ_CHECK(!at_broadcast(nullptr, &byte, 1, 0));
    // The output pointers must not have been written to either.
    FUZZ_CHECK(block == nullptr && option == nullptr && project == nullptr);
    h.finish(h.model.last_error);
}

// Waits 1 ms of virtual time per call, so an exchange ends exactly as under the poll; the fake
// link never goes away.
bool virtual_wait(at_context *ctx, int32_t event, uint32_t max_ms) {
    FUZZ_CHECK(current != nullptr && ctx == current->ctx.get());
    FUZZ_CHECK(event == AT_EVENT_FRAME && max_ms > 0);
    // Called only while the event is missing: a hook never spins on a reply already there.
    FUZZ_CHECK(at_get_event(ctx) != AT_EVENT_FRAME);
    at_port_sleep(1);
    return true;
}

void initialise(Harness &h, uint8_t flags) {
    h.encrypt = (flags & 1) != 0;
    const bool with_callback = (flags & 2) != 0;
    // Operations can initialise the context again in mid-run, so the model starts afresh along
    // with it.
    h.model = RxModel{};
    h.model.has_event_fn = with_callback;
    FUZZ_CHECK(at_init(h.ctx.get(), h.encrypt ? 1 : 0, FakeWriter::write,
                       with_callback ? record_event : nullptr));
    if ((flags & 0x20) != 0) {
        h.ctx->options = AT_OPT_RESYNC;
        // The option is set in the context and the model together; in only one of them, the two
        // would treat the same bytes differently.
        h.model.resync = true;
    }
    if ((flags & 0x40) != 0) {
        h.ctx->wait_fn = virtual_wait;
    }
    h.no_writer = false;
    h.finish(0);
}

void run_operation(Harness &h) {
    const uint8_t selector = h.in.u8();
    const uint8_t variant = h.in.u8();
    const bool null_arg = (variant & 7) == 1;
    at_context *const ctx = h.ctx.get();
    if (show) {
        std::fprintf(stderr, "operation %d variant %02X\n", selector % 28, variant);
    }
    switch (selector % 28) {
    case 0:
        read_record<at_writer_info>(h, null_arg, AT_CMD_GET_WRITER_INFO, AT_RSP_WRITER_INFO,
                                    at_get_writer_info);
        break;
    case 1:
        read_record<at_writer_config>(h, null_arg, AT_CMD_GET_WRITER_CONFIG, AT_RSP_WRITER_CONFIG,
                                      at_get_writer_config);
        break;
    case 2: {
        Bytes record = h.in.bytes(sizeof(at_writer_config));
        // Input that runs short is filled up with zeros, so the record has its full size for the
        // copy and the later comparison.
        record.resize(sizeof(at_writer_config));
        at_writer_config config;
        std::memcpy(&config, record.data(), sizeof config);
        if (null_arg) {
            const uint32_t before = h.model.last_error;
            FUZZ_CHECK(!at_set_writer_config(ctx, nullptr));
            h.finish(before);
            break;
        }
        command(
            h, AT_CMD_SET_WRITER_CONFIG, AT_DEFAULT_TIMEOUT_MS,
            [&](at_context *c) { return at_set_writer_config(c, &config); },
            [&](const Txn &t) { h.expect_payload(t, 0, record.data(), record.size()); });
        break;
    }
    case 3: {
        const uint32_t rate = h.in.u32();
        command(
            h, AT_CMD_SET_BAUDRATE, AT_DEFAULT_TIMEOUT_MS,
            [&](at_context *c) { return at_set_baudrate(c, rate); },
            [&](const Txn &t) { h.expect_word(t, 0, rate); });
        break;
    }
    case 4:
        command(h, AT_CMD_TARGET_INIT, AT_DEFAULT_TIMEOUT_MS, at_target_init);
        break;
    case 5:
        command(h, AT_CMD_TARGET_STATUS, AT_DEFAULT_TIMEOUT_MS, at_target_status);
        break;
    case 6:
        read_record<at_target_id>(h, null_arg, AT_CMD_GET_TARGET_ID, AT_RSP_TARGET_ID,
                                  at_get_target_id);
        break;
    case 7: {
        const uint32_t address = h.in.u32();
        const uint32_t size = data_length(h.in);
        read_in_place<at_memory_block>(h, null_arg, AT_CMD_READ_TARGET_MEMORY, AT_RSP_TARGET_MEMORY,
                                       [&](at_context *c, const at_memory_block **place) {
                                           return at_read_target_memory(c, address, size, place);
                                       });
        // read_in_place() has no payload check, so the request is examined here. With a null
        // argument or no writer nothing was sent, and taken would still hold an earlier request.
        if (!null_arg && !h.no_writer) {
            FUZZ_CHECK(h.taken.word(0) == address &&
                       h.taken.word(4) == std::min(size, AT_DATA_MAX));
        }
        break;
    }
    case 8: {
        const uint32_t timeout = caller_timeout(h.in);
        command(h, AT_CMD_TARGET_106, timeout,
                [&](at_context *c) { return at_target_106(c, timeout); });
        break;
    }
    case 9: {
        const uint32_t address = h.in.u32();
        const uint32_t size = h.in.u32();
        const uint32_t timeout = caller_timeout(h.in);
        command(
            h, AT_CMD_ERASE_TARGET_SECTOR, timeout,
            [&](at_context *c) { return at_erase_target_sector(c, address, size, timeout); },
            [&](const Txn &t) {
                h.expect_word(t, 0, address);
                h.expect_word(t, 4, size);
            });
        break;
    }
    case 10: {
        const uint32_t value = h.in.u32();
        command(
            h, AT_CMD_TARGET_108, AT_DEFAULT_TIMEOUT_MS,
            [&](at_context *c) { return at_target_108(c, value); },
            [&](const Txn &t) { h.expect_word(t, 0, value); });
        break;
    }
    case 11: {
        const uint32_t address = h.in.u32();
        const uint32_t length = data_length(h.in);
        const uint32_t used = std::min(length, AT_DATA_MAX);
        const Bytes data = pattern(std::max<uint32_t>(used, 1), variant);
        // Null data is refused only when there is something to read; with a length of 0 the call
        // goes ahead and sends an empty write.
        if (null_arg && used > 0) {
            const uint32_t before = h.model.last_error;
            FUZZ_CHECK(!at_write_target_memory(ctx, address, nullptr, length));
            h.finish(before);
            break;
        }
        command(
            h, AT_CMD_WRITE_TARGET_MEMORY, AT_DEFAULT_TIMEOUT_MS,
            [&](at_context *c) { return at_write_target_memory(c, address, data.data(), length); },
            [&](const Txn &t) {
                h.expect_word(t, 0, address);
                h.expect_word(t, 4, used);
                h.expect_payload(t, 8, data.data(), used);
            });
        break;
    }
    case 12:
        read_in_place<at_option_byte>(h, null_arg, AT_CMD_READ_OPTION_BYTE, AT_RSP_OPTION_BYTE,
                                      at_read_option_byte);
        break;
    case 13:
    case 14:
    case 15:
    case 16: {
        static const uint32_t codes[] = {AT_CMD_WRITE_VENDOR_OPTION_BYTE,
                                         AT_CMD_WRITE_USER_OPTION_BYTE, AT_CMD_WRITER_300,
                                         AT_CMD_RUN_FACTORY_FIRMWARE};
        static bool (*const calls[])(at_context *, uint32_t) = {
            at_write_vendor_option_byte, at_write_user_option_byte, at_writer_300,
            at_run_factory_firmware};
        // Indexes both tables, whose entries must stay in the same order: case 15 gives 2, which
        // pairs AT_CMD_WRITER_300 with at_writer_300.
        const size_t which = selector % 28 - 13;
        const uint32_t timeout = caller_timeout(h.in);
        command(h, codes[which], timeout, [&](at_context *c) { return calls[which](c, timeout); });
        break;
    }
    case 17:
        load_project(h, variant);
        break;
    case 18:
        load_project_data(h, variant);
        break;
    case 19:
        read_in_place<at_project_info>(h, null_arg, AT_CMD_GET_PROJECT_INFO, AT_RSP_PROJECT_INFO,
                                       at_get_project_info);
        break;
    case 20:
        command(h, AT_CMD_PROJECT_204, AT_DEFAULT_TIMEOUT_MS, at_project_204);
        break;
    case 21:
        command(h, AT_CMD_START_OFFLINE, AT_DEFAULT_TIMEOUT_MS, at_start_offline);
        break;
    case 22:
        query_offline(h, variant);
        break;
    case 23:
    case 24:
        broadcast(h, variant, selector % 28 == 24);
        break;
    case 25:
        raw_exchange(h, variant);
        break;
    case 26: {
        // Bytes that arrive while no request is waiting: a late or unasked reply.
        Request none;
        none.timeout = AT_DEFAULT_TIMEOUT_MS;
        // The loop keeps the temporary reply alive until it ends. Delays are ignored here; the
        // batches arrive at once, in the order drawn.
        for (const Batch &b : draw_reply(h.in, none).batches) {
            h.deliver(b.bytes);
        }
        h.finish(h.model.last_error);
        break;
    }
    default:
        // The variant doubles as the flag byte, so the context may switch encryption, callback or
        // wait hook between operations.
        if (variant & 0x80) {
            initialise(h, variant);
        } else {
            null_context(h);
        }
        break;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Harness h(data, size);
    current = &h;
    const uint8_t flags = h.in.u8();
    const uint8_t clock = h.in.u8();
    // With bit 4 set the clock starts at most 255 * 64 = 16320 ms before its highest value, close
    // enough for a wait to run across the wrap. Otherwise it starts between 0 and 255 seconds.
    virtual_clock::reset((flags & 0x10) ? 0xFFFFFFFFu - clock * 64u : clock * 1000u);
    if ((flags & 0x0C) == 0x0C) {
        // A context that never saw at_init has no transport: every exchange ends before sending.
        h.no_writer = true;
    } else {
        initialise(h, flags);
    }
    while (!h.in.empty()) {
        run_operation(h);
    }
    // Deliveries may still report events through current, so it is cleared only after the flush
    // and the last comparison.
    h.writer.flush();
    check_matches(*h.ctx, h.model);
    current = nullptr;
    return 0;
}
