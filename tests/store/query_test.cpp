#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>

#include "export.hpp"
#include "record_text.hpp"
#include "store_fixture.hpp"

namespace {

using namespace kvat::store;
using testing::ElementsAre;
using testing::HasSubstr;

BoardRecord at(const std::string &utc, int offset, const std::string &station,
               const std::string &recipe, BoardResult result, const std::string &chip) {
    BoardRecord record = kvat_test::board(chip, result, station);
    record.time = parse_utc_text(utc);
    record.utc_offset_minutes = offset;
    record.recipe = recipe;
    return record;
}

// Two days, two stations, two recipes. 23:30 UTC at +01:00 is the next local day.
class StoreQueries : public kvat_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        store_ = fixture_.open();
        const BoardRecord boards[] = {
            at("2026-05-01T08:00:00.000Z", 120, "A", "r1", BoardResult::pass, "c1"),
            at("2026-05-01T09:00:00.000Z", 120, "A", "r1", BoardResult::fail, "c2"),
            at("2026-05-01T09:30:00.000Z", 120, "A", "r1", BoardResult::pass, "c2"),
            at("2026-05-01T10:00:00.000Z", 120, "B", "r1", BoardResult::interrupted, "c3"),
            at("2026-05-01T23:30:00.000Z", 60, "B", "r2", BoardResult::pass, "c4"),
            at("2026-05-02T07:00:00.000Z", 60, "B", "r2", BoardResult::fail, "c5"),
        };
        store_->record_boards(boards);
    }

    std::vector<std::string> chips(const BoardFilter &filter) {
        std::vector<std::string> found;
        store_->for_each_board(filter, [&](const BoardRecord &r) { found.push_back(r.chip_id); });
        return found;
    }

    kvat_test::StoreFixture fixture_{GetParam()};
    std::unique_ptr<Store> store_;
};
KVAT_STORE_BACKENDS(StoreQueries);

std::string yield_text(const YieldRow &row) {
    return row.day + "|" + row.station + "|" + row.recipe + " " + std::to_string(row.boards) + " " +
           std::to_string(row.passed) + "/" + std::to_string(row.failed) + "/" +
           std::to_string(row.interrupted);
}

TEST_P(StoreQueries, YieldCountsByDayStationAndRecipe) {
    std::vector<std::string> rows;
    for (const YieldRow &row : store_->yield({}, {})) {
        rows.push_back(yield_text(row));
    }
    EXPECT_THAT(rows, ElementsAre("2026-05-01|A|r1 3 2/1/0", "2026-05-01|B|r1 1 0/0/1",
                                  "2026-05-02|B|r2 2 1/1/0"));

    rows.clear();
    for (const YieldRow &row : store_->yield({}, {false, true, false})) {
        rows.push_back(yield_text(row));
    }
    EXPECT_THAT(rows, ElementsAre("|A| 3 2/1/0", "|B| 3 1/1/1"));

    BoardFilter since;
    since.since_day = "2026-05-02";
    const auto total = store_->yield(since, {false, false, false});
    ASSERT_EQ(total.size(), 1u);
    EXPECT_EQ(total[0].boards, 2);
    EXPECT_DOUBLE_EQ(total[0].yield(), 0.5);
    // Interrupted runs count as boards, not against the yield.
    EXPECT_DOUBLE_EQ(store_->yield({}, {false, true, false})[1].yield(), 0.5);
    BoardFilter none;
    none.station = "C";
    EXPECT_TRUE(store_->yield(none, {false, false, false}).empty());
}

TEST_P(StoreQueries, FiltersFindTheBoards) {
    BoardFilter failures;
    failures.failures_only = true;
    EXPECT_THAT(chips(failures), ElementsAre("c2", "c3", "c5"));
    failures.newest_first = true;
    failures.limit = 2;
    EXPECT_THAT(chips(failures), ElementsAre("c5", "c3"));

    BoardFilter chip;
    chip.chip_id = "c2";
    EXPECT_THAT(chips(chip), ElementsAre("c2", "c2"));
    BoardFilter days;
    days.since_day = "2026-05-01";
    days.until_day = "2026-05-01";
    days.station = "B";
    EXPECT_THAT(chips(days), ElementsAre("c3"));
}

TEST_P(StoreQueries, ARecordComesBackAsItWasStored) {
    BoardRecord full = at("2026-06-30T23:59:59.987Z", -330, "S", "r", BoardResult::fail, "c9");
    full.tool_version = "0.1.0";
    full.writer_serial = "W-77";
    full.recipe_hash = "ab12";
    full.images = {{"app.hex", "00ff"}, {"boot.bin", "ee11"}};
    full.exit_code = 5;
    full.failing_step = "verify";
    full.fail_address = 0x08000100;
    full.writer_error = 0x55;
    full.retries = 2;
    full.steps = {{"connect", 120}, {"verify", 3400}};
    store_->define_pool({"sn", PoolKind::counter, FailedNumber::void_it, 1, 1, {}, {}});
    const Number number = store_->take({"sn", "S", full.port, "c9", true, {}});
    const int64_t id = store_->record_board(full, {&number, 1});

    BoardFilter filter;
    filter.serial = "1";
    std::vector<BoardRecord> found;
    store_->for_each_board(filter, [&](const BoardRecord &r) { found.push_back(r); });
    ASSERT_EQ(found.size(), 1u);
    const BoardRecord &back = found[0];
    EXPECT_EQ(back.id, id);
    EXPECT_EQ(utc_text(back.time), "2026-06-30T23:59:59.987Z");
    EXPECT_EQ(back.local_day(), "2026-06-30");
    EXPECT_EQ(board_json(back).dump(), board_json([&] {
                                           BoardRecord expected = full;
                                           expected.id = id;
                                           expected.serial_pool = "sn";
                                           expected.serial = "1";
                                           return expected;
                                       }())
                                           .dump());
}

TEST_P(StoreQueries, ExportsQuoteWhatWouldBreakALine) {
    BoardRecord odd =
        at("2026-05-03T00:00:00.000Z", 0, "line, \"east\"", "r", BoardResult::pass, "c\n7");
    odd.writer_serial = "W\xff";
    store_->record_boards({&odd, 1});
    BoardFilter filter;
    filter.since_day = "2026-05-03";

    std::ostringstream csv;
    EXPECT_EQ(write_csv(*store_, filter, csv), 1);
    EXPECT_THAT(csv.str(), HasSubstr("\r\n7,2026-05-03T00:00:00.000Z,0,2026-05-03,"
                                     "\"line, \"\"east\"\"\","));
    EXPECT_THAT(csv.str(), HasSubstr(",\"c\n7\","));

    std::ostringstream lines;
    EXPECT_EQ(write_json_lines(*store_, {}, lines), 7);
    std::istringstream in(lines.str());
    std::string line;
    int parsed = 0;
    while (std::getline(in, line)) {
        const auto doc = nlohmann::json::parse(line);
        ++parsed;
        if (doc["id"] == 7) {
            EXPECT_EQ(doc["station"], "line, \"east\"");
            EXPECT_EQ(doc["chip_id"], "c\n7");
            EXPECT_EQ(doc["writer_serial"], "W\xef\xbf\xbd");
        }
    }
    EXPECT_EQ(parsed, 7);
}

} // namespace
