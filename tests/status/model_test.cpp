// The station's live state: tiles, counters, the shift's and the day's yield, and what the API
// and the metrics make of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "status_documents.hpp"
#include "status_model.hpp"

namespace {

using namespace kvat::status;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Local time is UTC here, so that shifts fall at known moments.
class InUtc : public ::testing::Test {
protected:
    // The value is copied because setenv() may invalidate the pointer from getenv(), and tzset()
    // makes the C library take up the new zone. The member initialisers have already run by now,
    // which does not matter to at(): it never consults TZ.
    InUtc() {
        if (const char *tz = std::getenv("TZ")) {
            saved_ = tz;
        }
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~InUtc() override {
        // An empty optional means that TZ was not set at all, which differs from its being set to
        // an empty string.
        saved_ ? setenv("TZ", saved_->c_str(), 1) : unsetenv("TZ");
        tzset();
    }

    // 2026-12-21 at hh:mm UTC.
    static WallClock::time_point at(int hh, int mm, int day = 21) {
        std::tm tm{};
        tm.tm_year = 126;
        tm.tm_mon = 11;
        tm.tm_mday = day;
        tm.tm_hour = hh;
        tm.tm_min = mm;
        return WallClock::from_time_t(timegm(&tm));
    }

    // Only a failure carries a reason and a failed step; for the other results both stay as
    // BoardEnd leaves them. The two serials let the tests see how a list is shown.
    BoardEnd board(const std::string &port, BoardResult result, double seconds = 1.5) const {
        BoardEnd end;
        end.port = port;
        end.writer = "KV-" + port;
        end.chip_id = "c0ffee";
        end.serials = {"SN-1", "MAC-2"};
        end.result = result;
        if (result == BoardResult::Fail) {
            end.reason = "verify differs at 0x08000000";
            end.failed_step = "write";
        }
        end.seconds = seconds;
        return end;
    }

    // The station's clock is a lambda that reads this member at every call, so a test moves time
    // by assigning to it. It is declared before station_ so that it is initialised first.
    WallClock::time_point now_ = at(10, 0);
    // Shift starts are minutes after midnight: 360, 840 and 1320 stand for 06:00, 14:00 and 22:00.
    Station station_{{6 * 60, 14 * 60, 22 * 60}, [this] { return now_; }};
    std::optional<std::string> saved_;
};

// The tests look at the document made from a snapshot, so one check covers both the station's
// state and its JSON form.
Json status_of(const Station &station) {
    return Json::parse(status_json(station.snapshot()));
}

TEST_F(InUtc, ATileFollowsItsWriterThroughABoard) {
    station_.cycle_started("line");
    station_.writer_online("p0", "KV-0");
    Json w = status_of(station_)["writers"][0];
    EXPECT_EQ(w["state"], "waiting");
    EXPECT_EQ(w["writer"], "KV-0");

    // The index passed in counts from 0 and the one shown from 1, so step 1 of 4 appears as 2.
    // Progress counts the steps already done: 1 / 4 = 0.25.
    station_.step_started("p0", "c0ffee", 1, 4, "write");
    w = status_of(station_)["writers"][0];
    EXPECT_EQ(w["state"], "running");
    EXPECT_EQ(w["step"], "write");
    EXPECT_EQ(w["step_index"], 2);
    EXPECT_EQ(w["step_count"], 4);
    EXPECT_DOUBLE_EQ(w["progress"].get<double>(), 0.25);
    EXPECT_EQ(w["chip_id"], "c0ffee");

    station_.board_ended(board("p0", BoardResult::Fail, 2.5));
    w = status_of(station_)["writers"][0];
    EXPECT_EQ(w["state"], "failed");
    EXPECT_EQ(w["reason"], "verify differs at 0x08000000");
    EXPECT_EQ(w["serial"], "SN-1, MAC-2");
    EXPECT_EQ(w["seconds"], 2.5);
    // A tile that is not running has no step key at all, rather than an empty one.
    EXPECT_FALSE(w.contains("step"));

    // Removed: waiting again, with nothing of the board before on the tile.
    station_.waiting("p0");
    w = status_of(station_)["writers"][0];
    EXPECT_EQ(w["state"], "waiting");
    // The chip ID stays in the document as an empty string, whereas the reason is left out when
    // there is none.
    EXPECT_EQ(w["chip_id"], "");
    EXPECT_FALSE(w.contains("reason"));

    station_.writer_offline("p0");
    EXPECT_EQ(status_of(station_)["writers"][0]["state"], "offline");
    // Read after the first writer_offline(), which did change the tile. The version is what
    // wait_for_change() compares, so repeats that raised it would wake waiting clients for
    // nothing.
    const uint64_t version = station_.version();
    station_.writer_offline("p0");
    EXPECT_EQ(station_.version(), version) << "said again at every try, it is no change";
    station_.writer_offline("ttyS0");
    EXPECT_EQ(status_of(station_)["writers"].size(), 1u) << "a port without a writer has no tile";
}

// A writer that answered and then went silent is no port without a writer: its tile says what
// happened until the writer is back.
TEST_F(InUtc, AWriterThatStoppedAnsweringHasATileThatSaysSo) {
    const std::string why = "answered, then stopped answering: p1: the writer answers neither";
    // No writer_online() came before, so this call has to create the tile itself, which
    // writer_offline() does not do for an unknown port.
    station_.writer_stopped_answering("p1", "KV-1", why);
    Json w = status_of(station_)["writers"][0];
    EXPECT_EQ(w["state"], "offline");
    EXPECT_EQ(w["writer"], "KV-1");
    EXPECT_EQ(w["reason"], why);
    const uint64_t version = station_.version();
    // The plain offline report that follows must neither replace the reason nor count as a change;
    // the reason goes when the writer comes online.
    station_.writer_offline("p1");
    EXPECT_EQ(station_.version(), version);
    EXPECT_EQ(status_of(station_)["writers"][0]["reason"], why);
    station_.writer_online("p1", "KV-1");
    w = status_of(station_)["writers"][0];
    EXPECT_EQ(w["state"], "waiting");
    EXPECT_FALSE(w.contains("reason"));
}

TEST_F(InUtc, CountsPassesAndFailuresButNotInterruptedBoards) {
    station_.cycle_started("line");
    station_.board_ended(board("p0", BoardResult::Pass));
    station_.board_ended(board("p1", BoardResult::Fail));
    station_.board_ended(board("p0", BoardResult::Pass));
    // The interrupted board stays out of the yield too, which is 2 / (2 + 1) = 0.666..., not 2 /
    // 4.
    station_.board_ended(board("p1", BoardResult::Interrupted));
    const Json s = status_of(station_);
    EXPECT_EQ(s["recipe"], "line");
    // Comparing the whole object also shows that the counters hold no further keys.
    EXPECT_EQ(s["counters"], Json::parse(R"({"passed":2,"failed":1,"yield":0.6666666666666666})"));
    EXPECT_EQ(s["shift"]["passed"], 2);
    EXPECT_EQ(s["day"]["failed"], 1);
    EXPECT_EQ(s["writers"][1]["state"], "waiting") << "an interrupted board is no result";
    ASSERT_EQ(s["failures"].size(), 1u);
    const Json &f = s["failures"][0];
    // IDs number the results from 1 in the order the boards ended, passes included, so the failure
    // that came second has ID 2.
    EXPECT_EQ(f["id"], 2);
    EXPECT_EQ(f["time"], "2026-12-21T10:00:00Z");
    EXPECT_EQ(f["recipe"], "line");
    EXPECT_EQ(f["port"], "p1");
    EXPECT_EQ(f["writer"], "KV-p1");
    EXPECT_EQ(f["chip_id"], "c0ffee");
    EXPECT_EQ(f["serial"], "SN-1, MAC-2");
    EXPECT_EQ(f["result"], "fail");
    EXPECT_EQ(f["reason"], "verify differs at 0x08000000");
    EXPECT_EQ(f["failed_step"], "write");
    EXPECT_EQ(f["seconds"], 1.5);

    // Asking for two of three records leaves out the oldest. The newest is 3 although four boards
    // ended, because the interrupted one got no record.
    const Json records = Json::parse(records_json(station_.records(2)))["records"];
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0]["id"], 3) << "newest first";
    EXPECT_EQ(records[0]["result"], "pass");
    EXPECT_FALSE(records[0].contains("reason"));
    EXPECT_EQ(records[1]["id"], 2);
}

TEST_F(InUtc, NoBoardYetHasNoYield) {
    const Json s = status_of(station_);
    // With no boards the yield would be 0 / 0, so it is null and not a number that could be taken
    // for a real one.
    EXPECT_TRUE(s["counters"]["yield"].is_null());
    EXPECT_TRUE(s["writers"].empty());
    EXPECT_EQ(s["paused"], false);
}

TEST_F(InUtc, TheShiftAndTheDayStartAfreshWhenTheyChange) {
    station_.board_ended(board("p0", BoardResult::Pass)); // 10:00, the early shift
    // Only the clock moves here. The status must notice the new shift by itself, without a board
    // ending to prompt it.
    now_ = at(14, 30);
    Json s = status_of(station_);
    EXPECT_EQ(s["shift"]["start"], "2026-12-21T14:00:00Z");
    EXPECT_EQ(s["shift"]["passed"], 0) << "a new shift has counted nothing yet";
    EXPECT_EQ(s["day"]["passed"], 1);
    station_.board_ended(board("p0", BoardResult::Fail));
    s = status_of(station_);
    EXPECT_EQ(s["shift"]["failed"], 1);
    EXPECT_EQ(s["day"]["passed"], 1);
    EXPECT_EQ(s["day"]["failed"], 1);
    EXPECT_EQ(s["counters"]["passed"], 1);

    // After midnight, before the first shift: the night shift that began yesterday goes on.
    now_ = at(23, 0);
    // This board falls in the shift from 22:00, so at 02:00 it still counts for the shift but no
    // longer for the day. The run's two passes are this one and that of 10:00.
    station_.board_ended(board("p0", BoardResult::Pass));
    now_ = at(2, 0, 22);
    s = status_of(station_);
    EXPECT_EQ(s["shift"]["start"], "2026-12-21T22:00:00Z");
    EXPECT_EQ(s["shift"]["passed"], 1);
    EXPECT_EQ(s["day"]["start"], "2026-12-22T00:00:00Z");
    EXPECT_EQ(s["day"]["passed"], 0);
    EXPECT_EQ(s["counters"]["passed"], 2) << "the run's own counts never restart";
}

TEST_F(InUtc, BoardsRecordedBeforeTheRunCountForTheirShiftAndDayOnly) {
    now_ = at(15, 0);
    // Traced at 15:00: the 14:10 pass counts for the shift from 14:00 and for the day, the 09:00
    // failure for the day alone, and yesterday's pass for neither. That gives 1 and 0 for the
    // shift, 1 and 1 for the day.
    station_.recorded_before(at(14, 10), true);    // this shift
    station_.recorded_before(at(9, 0), false);     // the early shift, this day
    station_.recorded_before(at(23, 0, 20), true); // yesterday
    const Json s = status_of(station_);
    EXPECT_EQ(s["shift"]["passed"], 1);
    EXPECT_EQ(s["shift"]["failed"], 0);
    EXPECT_EQ(s["day"]["passed"], 1);
    EXPECT_EQ(s["day"]["failed"], 1);
    EXPECT_EQ(s["counters"]["passed"], 0) << "the run's counts are its own";
    // The earlier failure counts for the day but gets no entry in the list.
    EXPECT_TRUE(s["failures"].empty());
    // New results add to the earlier ones, so both counts go from 1 to 2.
    station_.board_ended(board("p0", BoardResult::Pass));
    EXPECT_EQ(status_of(station_)["shift"]["passed"], 2);
    EXPECT_EQ(status_of(station_)["day"]["passed"], 2);
}

TEST(LocalPeriods, FollowAChangeOfDaylightSavingTime) {
    const char *saved = std::getenv("TZ");
    // Copied before setenv() below, which may invalidate the pointer.
    const std::optional<std::string> before =
        saved ? std::optional<std::string>(saved) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    // 2026-03-29, 10:00 summer time (08:00 UTC): the clocks went from 02:00 to 03:00 that night.
    const auto t = WallClock::from_time_t(1774771200);
    const Station station({6 * 60, 14 * 60, 22 * 60}, [t] { return t; });
    // Taking 10 hours off 08:00 UTC would give 22:00 UTC. Only 9 hours had passed since local
    // midnight, so the start has to be worked out from the calendar.
    EXPECT_EQ(utc_text(station.day_start(t)), "2026-03-28T23:00:00Z") << "midnight was winter time";
    EXPECT_EQ(utc_text(station.shift_start(t)), "2026-03-29T04:00:00Z");
    // 01:00 winter time: the night shift began at 22:00 the day before.
    EXPECT_EQ(utc_text(station.shift_start(WallClock::from_time_t(1774742400))),
              "2026-03-28T21:00:00Z");
    // The checks above are EXPECTs, which do not leave the test when they fail, so the zone is
    // always put back.
    before ? setenv("TZ", before->c_str(), 1) : unsetenv("TZ");
    tzset();
}

TEST_F(InUtc, PauseAndStopAreShownAndAskedFor) {
    EXPECT_FALSE(station_.paused());
    const uint64_t before = station_.version();
    station_.pause(true);
    EXPECT_TRUE(station_.paused());
    // The change has already happened, so even a wait of 0 ms reports it, and one pause raises the
    // version by exactly one.
    EXPECT_EQ(station_.wait_for_change(before, 0ms), before + 1);
    EXPECT_EQ(status_of(station_)["paused"], true);
    station_.pause(false);
    station_.stop();
    EXPECT_FALSE(station_.paused());
    EXPECT_TRUE(station_.stop_requested());
    EXPECT_EQ(status_of(station_)["stopping"], true);
}

TEST_F(InUtc, TheListsKeepTheirLatestEntriesOnly) {
    // Boards alternate from pass to fail, so 60 of the 120 fail and the last, with ID 120, is one
    // of them. It must therefore head both lists, which drop their oldest entries.
    for (int i = 0; i < 120; ++i) {
        station_.board_ended(board("p0", i % 2 ? BoardResult::Fail : BoardResult::Pass));
    }
    EXPECT_EQ(station_.records(1000).size(), Station::k_recent_records);
    EXPECT_EQ(station_.records(1000).front()->id, 120);
    const Json s = status_of(station_);
    ASSERT_EQ(s["failures"].size(), Station::k_latest_failures);
    EXPECT_EQ(s["failures"][0]["id"], 120);
}

TEST_F(InUtc, MetricsInTheExpositionFormat) {
    // The name holds a quote, a backslash and a newline, the three characters that a label value
    // must escape. In the raw string below, \n is the two characters of the escape and not a line
    // break.
    station_.cycle_started("main \"board\"\\v2\n");
    station_.writer_online("p0", "KV-0");
    station_.writer_online("p1", "KV-1");
    station_.writer_offline("p1");
    // Buckets are cumulative: 0.5 s counts from le="1" on, 7 s from le="10" on, and 400 s is past
    // the last limit and appears in +Inf alone. The sum is 407.5, so the failed board's time is
    // included.
    station_.board_ended(board("p0", BoardResult::Pass, 0.5));
    station_.board_ended(board("p0", BoardResult::Fail, 7));
    station_.board_ended(board("p0", BoardResult::Pass, 400));
    const std::string label = R"(recipe="main \"board\"\\v2\n")";
    const std::string expected =
        "# HELP kvat_boards_passed_total Boards that passed, by recipe.\n"
        "# TYPE kvat_boards_passed_total counter\n"
        "kvat_boards_passed_total{" +
        label +
        "} 2\n"
        "# HELP kvat_boards_failed_total Boards that failed, by recipe.\n"
        "# TYPE kvat_boards_failed_total counter\n"
        "kvat_boards_failed_total{" +
        label +
        "} 1\n"
        "# HELP kvat_board_cycle_seconds Time of a board's cycle, from its first step to its "
        "result.\n"
        "# TYPE kvat_board_cycle_seconds histogram\n"
        "kvat_board_cycle_seconds_bucket{le=\"1\"} 1\n"
        "kvat_board_cycle_seconds_bucket{le=\"2\"} 1\n"
        "kvat_board_cycle_seconds_bucket{le=\"5\"} 1\n"
        "kvat_board_cycle_seconds_bucket{le=\"10\"} 2\n"
        "kvat_board_cycle_seconds_bucket{le=\"20\"} 2\n"
        "kvat_board_cycle_seconds_bucket{le=\"30\"} 2\n"
        "kvat_board_cycle_seconds_bucket{le=\"60\"} 2\n"
        "kvat_board_cycle_seconds_bucket{le=\"120\"} 2\n"
        "kvat_board_cycle_seconds_bucket{le=\"300\"} 2\n"
        "kvat_board_cycle_seconds_bucket{le=\"+Inf\"} 3\n"
        "kvat_board_cycle_seconds_sum 407.5\n"
        "kvat_board_cycle_seconds_count 3\n"
        "# HELP kvat_writers_online Writers the cycle is connected to.\n"
        "# TYPE kvat_writers_online gauge\n"
        "kvat_writers_online 1\n"
        "# HELP kvat_station_paused 1 while the station is paused.\n"
        "# TYPE kvat_station_paused gauge\n"
        "kvat_station_paused 0\n";
    // The whole text is compared, so a change to the order, the help texts or the number format
    // shows up here too.
    EXPECT_EQ(metrics_text(station_.snapshot()), expected);
}

TEST_F(InUtc, ABadByteFromAWriterDoesNotSpoilTheDocument) {
    // The byte 0xFF never occurs in UTF-8, and the JSON library by default throws when it writes
    // out such a string. The document has to carry the replacement character U+FFFD instead, whose
    // UTF-8 bytes are EF BF BD.
    station_.writer_online("p0", std::string("KV\xff", 3));
    const Json s = status_of(station_);
    EXPECT_EQ(s["writers"][0]["writer"], "KV\xEF\xBF\xBD");
}

} // namespace
