#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "store_fixture.hpp"

namespace {

using namespace kvat::store;
using kvat_test::board;
using testing::ElementsAre;
using testing::HasSubstr;

// One step of a board's life against the pool. For take: the value it must get, or "exhausted";
// for pass and fail: the number's state afterwards; for recover: how many it settled; for left:
// how many numbers the pool can still give.
struct Op {
    enum { take, take_new, pass, fail, recover, left } what;
    std::string chip;
    std::string expect;
};

struct ProtocolCase {
    const char *name;
    PoolDefinition pool;
    std::vector<Op> ops;
};

PoolDefinition counter(FailedNumber policy, std::optional<int64_t> size = std::nullopt) {
    PoolDefinition definition;
    definition.name = "sn";
    definition.on_failure = policy;
    definition.start = 1;
    definition.size = size;
    return definition;
}

PoolDefinition list(std::vector<std::string> values) {
    PoolDefinition definition;
    definition.name = "sn";
    definition.kind = PoolKind::list;
    definition.values = std::move(values);
    return definition;
}

std::string state_of(Store &store, const Number &number) {
    for (const NumberHistory &history : store.numbers(number.value, "")) {
        if (history.pool == number.pool) {
            return history.state;
        }
    }
    return "missing";
}

void run_ops(Store &store, const std::vector<Op> &ops) {
    std::map<std::string, Number> held;
    for (size_t i = 0; i < ops.size(); ++i) {
        const Op &op = ops[i];
        SCOPED_TRACE("step " + std::to_string(i + 1) + ", chip " + op.chip);
        switch (op.what) {
        case Op::take:
        case Op::take_new:
            try {
                held[op.chip] =
                    store.take({"sn", "st1", "/dev/ttyUSB0", op.chip, op.what == Op::take, {}});
                EXPECT_EQ(held[op.chip].value, op.expect);
            } catch (const PoolExhausted &) {
                EXPECT_EQ("exhausted", op.expect);
            }
            break;
        case Op::pass:
        case Op::fail:
            store.record_board(
                board(op.chip, op.what == Op::pass ? BoardResult::pass : BoardResult::fail),
                {&held.at(op.chip), 1});
            EXPECT_EQ(state_of(store, held.at(op.chip)), op.expect);
            break;
        case Op::recover:
            EXPECT_EQ(std::to_string(store.recover({"st1", {}}, std::nullopt).size()), op.expect);
            EXPECT_TRUE(store.reservations({"st1", {}}).empty());
            break;
        case Op::left: {
            const PoolStatus status = store.pool_status("sn");
            EXPECT_EQ(std::to_string(status.remaining.value_or(-1)), op.expect);
            EXPECT_EQ(status.can_take(), op.expect != "0");
            break;
        }
        }
    }
}

class StorePools : public kvat_test::BackendTest {};
KVAT_STORE_BACKENDS(StorePools);

TEST_P(StorePools, AllocationProtocol) {
    const auto give_back = FailedNumber::give_back;
    const auto void_it = FailedNumber::void_it;
    const ProtocolCase cases[] = {
        {"numbers in order, used when the board passes",
         counter(give_back),
         {{Op::take, "a", "1"}, {Op::pass, "a", "used"}, {Op::take, "b", "2"}}},
        {"a failed board's number is returned and used first",
         counter(give_back),
         {{Op::take, "a", "1"},
          {Op::take, "b", "2"},
          {Op::fail, "a", "free"},
          {Op::take, "c", "1"},
          {Op::take, "d", "3"}}},
        {"a failed board's number is voided",
         counter(void_it),
         {{Op::take, "a", "1"}, {Op::fail, "a", "void"}, {Op::take, "b", "2"}}},
        {"a chip that holds a reservation gets it again",
         counter(give_back),
         {{Op::take, "a", "1"},
          {Op::take, "a", "1"},
          {Op::take, "b", "2"},
          {Op::pass, "a", "used"}}},
        {"a board that passed comes back: same number, a failure now keeps it",
         counter(give_back),
         {{Op::take, "a", "1"},
          {Op::pass, "a", "used"},
          {Op::take, "a", "1"},
          {Op::fail, "a", "used"},
          {Op::take, "b", "2"}}},
        {"told to, a board that comes back gets a new number, and keeps that one",
         counter(give_back),
         {{Op::take, "a", "1"},
          {Op::pass, "a", "used"},
          {Op::take_new, "a", "2"},
          {Op::pass, "a", "used"},
          {Op::take, "a", "2"}}},
        {"a range is used up before a board is touched, and a returned number still serves",
         counter(give_back, 2),
         {{Op::left, "", "2"},
          {Op::take, "a", "1"},
          {Op::take, "b", "2"},
          {Op::left, "", "0"},
          {Op::take, "c", "exhausted"},
          {Op::fail, "b", "free"},
          {Op::left, "", "1"},
          {Op::take, "c", "2"},
          {Op::take, "a", "1"}}},
        {"a list gives its values in order and ends",
         list({"AA:01", "AA:02"}),
         {{Op::take, "a", "AA:01"},
          {Op::pass, "a", "used"},
          {Op::take, "b", "AA:02"},
          {Op::fail, "b", "free"},
          {Op::take, "c", "AA:02"},
          {Op::pass, "c", "used"},
          {Op::left, "", "0"},
          {Op::take, "d", "exhausted"}}},
        {"recovery returns a stopped run's reservations by policy",
         counter(give_back),
         {{Op::take, "a", "1"},
          {Op::take, "b", "2"},
          {Op::pass, "b", "used"},
          {Op::recover, "", "1"},
          {Op::take, "c", "1"},
          {Op::recover, "", "1"}}},
        {"recovery voids a stopped run's reservations by policy",
         counter(void_it),
         {{Op::take, "a", "1"}, {Op::recover, "", "1"}, {Op::take, "b", "2"}}},
    };
    for (const ProtocolCase &c : cases) {
        SCOPED_TRACE(c.name);
        kvat_test::StoreFixture fixture = fresh();
        auto store = fixture.open();
        store->define_pool(c.pool);
        run_ops(*store, c.ops);
    }
}

TEST_P(StorePools, EveryChangeOfANumberIsInItsHistory) {
    kvat_test::StoreFixture fixture = fresh();
    auto store = fixture.open();
    store->define_pool(counter(FailedNumber::give_back));
    const Number first = store->take({"sn", "st1", "p1", "chipA", true, {}});
    store->record_board(board("chipA", BoardResult::fail, "st1", "p1"), {&first, 1});
    const Number again = store->take({"sn", "st1", "p2", "chipB", true, {}});
    ASSERT_EQ(again.value, first.value);
    store->recover({"st1", {"p2"}}, FailedNumber::void_it);

    const auto histories = store->numbers("1", "");
    ASSERT_EQ(histories.size(), 1u);
    EXPECT_EQ(histories[0].state, "void");
    std::vector<std::string> events;
    for (const NumberEvent &event : histories[0].events) {
        events.push_back(event.event + " " + event.chip_id + " " + event.port);
    }
    EXPECT_THAT(events, ElementsAre("taken chipA p1", "returned chipA p1", "taken chipB p2",
                                    "recovered-voided chipB p2"));
    // Looked up by chip id, the number shows for both boards that held it.
    EXPECT_EQ(store->numbers("", "chipA").size(), 1u);
    EXPECT_EQ(store->numbers("", "chipB").size(), 1u);
    EXPECT_TRUE(store->numbers("", "chipC").empty());
}

TEST_P(StorePools, ARecordForANumberNoLongerReservedIsRefusedWhole) {
    kvat_test::StoreFixture fixture = fresh();
    auto store = fixture.open();
    store->define_pool(counter(FailedNumber::give_back));
    const Number number = store->take({"sn", "st1", "/dev/ttyUSB0", "chipA", true, {}});
    store->recover({"st1", {}}, std::nullopt);
    const Number other = store->take({"sn", "st1", "/dev/ttyUSB1", "chipB", true, {}});
    ASSERT_EQ(other.value, number.value);

    EXPECT_THAT(
        [&] {
            store->record_board(board("chipA", BoardResult::pass), {&number, 1});
        },
        testing::ThrowsMessage<StoreError>(HasSubstr("is not reserved for this board")));
    int64_t boards = 0;
    store->for_each_board({}, [&](const BoardRecord &) { ++boards; });
    EXPECT_EQ(boards, 0);
    EXPECT_EQ(store->pool_status("sn").reserved, 1);
}

// A board with two serial steps: both numbers settle with its one record, each by its own pool's
// policy, and a number that is not the board's refuses the record and settles neither.
TEST_P(StorePools, SeveralNumbersSettleWithOneRecord) {
    kvat_test::StoreFixture fixture = fresh();
    auto store = fixture.open();
    PoolDefinition voided = counter(FailedNumber::void_it);
    voided.name = "sn";
    PoolDefinition returned = list({"mac1", "mac2"});
    returned.name = "mac";
    returned.on_failure = FailedNumber::give_back;
    store->define_pool(voided);
    store->define_pool(returned);

    const std::vector<Number> passed = {store->take({"sn", "st1", "p1", "chipA", true, {}}),
                                        store->take({"mac", "st1", "p1", "chipA", true, {}})};
    const int64_t id = store->record_board(board("chipA", BoardResult::pass, "st1", "p1"), passed);
    EXPECT_EQ(state_of(*store, passed[0]), "used");
    EXPECT_EQ(state_of(*store, passed[1]), "used");
    std::vector<BoardRecord> records;
    store->for_each_board({}, [&](const BoardRecord &record) { records.push_back(record); });
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].serial_pool, "sn");
    EXPECT_EQ(records[0].serial, "1");
    for (const Number &number : passed) {
        const auto history = store->numbers(number.value, "");
        ASSERT_EQ(history.size(), 1u);
        EXPECT_EQ(history[0].board_id, id);
    }

    const std::vector<Number> failed = {store->take({"sn", "st1", "p1", "chipB", true, {}}),
                                        store->take({"mac", "st1", "p1", "chipB", true, {}})};
    store->record_board(board("chipB", BoardResult::fail, "st1", "p1"), failed);
    EXPECT_EQ(state_of(*store, failed[0]), "void");
    EXPECT_EQ(state_of(*store, failed[1]), "free");

    const Number mine = store->take({"sn", "st1", "p1", "chipC", true, {}});
    const Number foreign = store->take({"mac", "st1", "p2", "chipD", true, {}});
    const std::vector<Number> mixed = {mine, foreign};
    EXPECT_THROW(store->record_board(board("chipC", BoardResult::pass, "st1", "p1"), mixed),
                 StoreError);
    EXPECT_EQ(state_of(*store, mine), "reserved");
    EXPECT_EQ(store->pool_status("sn").used, 1);
}

TEST_P(StorePools, ACounterValueIsRenderedOnceAndMustNotRepeat) {
    kvat_test::StoreFixture fixture = fresh();
    auto store = fixture.open();
    PoolDefinition definition = counter(FailedNumber::give_back);
    definition.start = 7;
    definition.step = 5;
    store->define_pool(definition);
    auto render = [](int64_t n) { return "KV-" + std::to_string(1000000 + n).substr(1); };
    EXPECT_EQ(store->take({"sn", "s", "p", "a", true, render}).value, "KV-000007");
    EXPECT_EQ(store->take({"sn", "s", "p", "b", true, render}).value, "KV-000012");
    // A template without the number renders one value twice: refused, and no number is lost.
    auto fixed = [](int64_t) { return std::string("KV-X"); };
    EXPECT_EQ(store->take({"sn", "s", "p", "c", true, fixed}).value, "KV-X");
    EXPECT_THAT(
        [&] {
            store->take({"sn", "s", "p", "d", true, fixed});
        },
        testing::ThrowsMessage<StoreError>(HasSubstr("renders as 'KV-X'")));
    EXPECT_EQ(store->take({"sn", "s", "p", "d", true, render}).value, "KV-000022");
}

TEST_P(StorePools, ADefinitionMustMatchTheStoredPoolAndAListMayOnlyGrow) {
    kvat_test::StoreFixture fixture = fresh();
    auto store = fixture.open();
    store->define_pool(counter(FailedNumber::give_back, 10));
    store->define_pool(counter(FailedNumber::give_back, 10));
    EXPECT_THROW(store->define_pool(counter(FailedNumber::void_it, 10)), StoreError);
    EXPECT_THROW(store->define_pool(counter(FailedNumber::give_back, 11)), StoreError);

    PoolDefinition macs = list({"m1", "m2"});
    macs.name = "macs";
    store->define_pool(macs);
    macs.values.push_back("m3");
    store->define_pool(macs);
    EXPECT_EQ(store->pool_status("macs").remaining, 3);
    macs.values = {"m1", "mX", "m3"};
    EXPECT_THAT([&] { store->define_pool(macs); },
                testing::ThrowsMessage<StoreError>(HasSubstr("value 2 is 'm2'")));
    macs.values = {"m1", "m1"};
    EXPECT_THROW(store->define_pool(macs), StoreError);
    EXPECT_THROW(store->take({"none", "s", "p", "c", true, {}}), StoreError);
}

TEST(StoreLists, AListFileGivesOneValueALine) {
    kvat_test::TempFolder folder;
    folder.write("macs.txt", "00:11:22:33:44:01\r\n\n00:11:22:33:44:02\n00:11:22:33:44:03");
    EXPECT_THAT(read_list_file(folder.file("macs.txt")),
                ElementsAre("00:11:22:33:44:01", "00:11:22:33:44:02", "00:11:22:33:44:03"));
    folder.write("twice.txt", "a\nb\na\n");
    EXPECT_THAT([&] { read_list_file(folder.file("twice.txt")); },
                testing::ThrowsMessage<StoreError>(HasSubstr("twice.txt:3: 'a' repeats line 1")));
    EXPECT_THROW(read_list_file(folder.file("missing.txt")), StoreError);
}

} // namespace
