// The traceability store at the size of a year of a busy line: fills a SQLite file with a million
// board records (365 days, 4 stations, 3 recipes, 2 % failed, 0.5 % interrupted) and their serial
// numbers as a list pool, then times the
// log queries on it, and the cost of one board's number and record with every commit synced.
// With --postgresql LOCATION (a database whose current schema is empty), also a board's number and
// record on that server, from one station's writer and from sixteen writers of two stations at
// once drawing from one pool.
// kvat-store-bench [--rows] [--boards N] [--postgresql LOCATION]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "export.hpp"
#include "ping_pong.hpp"
#include "record_text.hpp"
#include "store.hpp"

namespace {

using namespace kvat::store;

constexpr int k_days = 365;
// A million records make 100 batches. The printed row spells out 10000 as text, so it has to
// change with this value.
constexpr int64_t k_batch = 10000;
const char *const k_stations[] = {"line1-a", "line1-b", "line2-a", "line2-b"};
const char *const k_recipes[] = {"sensor-v3", "gateway-v1", "sensor-v4"};

// Pads to seven digits, so 42 gives "KV-0000042". The pool's values and the serial filter are
// built with this function too, and that is what makes them match the records.
std::string serial_of(int64_t i) {
    char text[24];
    std::snprintf(text, sizeof text, "KV-%07lld", static_cast<long long>(i));
    return text;
}

// The multiplication is done in 64 bits with an odd factor, so different indexes always give
// different ids. Index 1 gives "000000009E3779B100C0FFEE".
std::string chip_of(int64_t i) {
    char text[32];
    std::snprintf(text, sizeof text, "%016llX00C0FFEE",
                  static_cast<unsigned long long>(i) * 2654435761u);
    return text;
}

// The result depends only on the index and the total, so main can work out the day, serial or chip
// of any stored record again without reading the store. The total must be at least 1, as it
// becomes a divisor.
BoardRecord record_of(int64_t i, int64_t total) {
    using namespace std::chrono;
    BoardRecord r;
    const auto start = sys_days(year(2026) / January / 1) + hours(6);
    // Spread over the year's working hours, in order.
    const int64_t per_day = (total + k_days - 1) / k_days;
    // A day's boards are spread over 57600000 ms, which is 16 hours from 06:00 to 22:00 UTC, so
    // the offset of 60 minutes never moves one to another date. Index 2741 is the second board of
    // the second day, at 06:00:21.021.
    r.time = start + days(i / per_day) + milliseconds((i % per_day) * 57600000 / per_day);
    r.utc_offset_minutes = 60;
    r.station = k_stations[i % 4];
    r.tool_version = "0.1.0";
    // Eight ports over four stations: as 8 is a multiple of 4, a port always belongs to the same
    // station, and ports 0 and 4 both to the first.
    r.port = "/dev/ttyUSB" + std::to_string(i % 8);
    r.writer_serial = "KW" + std::to_string(1000 + i % 8);
    r.chip_id = chip_of(i);
    // The recipe changes after each run of 1000 boards and comes round again after 3000.
    r.recipe = k_recipes[(i / 1000) % 3];
    r.recipe_hash = "9f2c4e1a7b3d5f60";
    r.images = {{"app.hex", "3a7bd3e2360a3d29eea436fcfb7e44c735d117c42d1c1835420b6b9942dd4f1b"}};
    r.serial_pool = "sn";
    r.serial = serial_of(i);
    // Of each 1000 boards the first 20 fail and the next 5 are interrupted, which gives the 2 %
    // and 0.5 %: index 1015 fails, 1022 is interrupted and 1025 passes.
    const int64_t roll = i % 1000;
    r.result = roll < 20   ? BoardResult::fail
               : roll < 25 ? BoardResult::interrupted
                           : BoardResult::pass;
    // Only failed boards get these fields; interrupted ones keep the record's defaults.
    if (r.result == BoardResult::fail) {
        r.exit_code = 5;
        r.failing_step = "verify";
        // Stays within 64 KiB of the base: index 70000 gives 0x08000000 + 4464 = 0x08001170.
        r.fail_address = 0x08000000 + static_cast<uint32_t>(i % 65536);
    }
    r.steps = {{"connect", 180}, {"erase", 900}, {"write", 2300}, {"verify", 700}, {"serial", 40}};
    return r;
}

// The median of five runs, in milliseconds.
double time_ms(const std::function<void()> &query) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        const int64_t start = bench::now_ns();
        query();
        runs.push_back(static_cast<double>(bench::now_ns() - start) / 1e6);
    }
    std::sort(runs.begin(), runs.end());
    // The middle of the sorted five, so one slow run, such as a first one on cold caches, does not
    // move the result: 9, 4, 5, 4, 4 gives 4.
    return runs[2];
}

// Short times keep two decimals and longer ones none: 3.456 becomes "3.46 ms" and 123.4 becomes
// "123 ms".
std::string ms_text(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, ms < 10 ? "%.2f ms" : "%.0f ms", ms);
    return text;
}

// Each writer's boards, one after the other: its number taken, then its record with the number
// settled. The milliseconds each board took.
std::vector<double> board_costs(const std::string &location, int writers, int boards) {
    // One slot per writer, made before the threads start. Each thread touches only its own slot in
    // both vectors, so they need no lock.
    std::vector<std::vector<double>> costs(static_cast<size_t>(writers));
    std::vector<std::string> errors(static_cast<size_t>(writers));
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            // An exception that left the thread would end the whole program, so its text is kept
            // and thrown again by the caller's thread after the joins.
            try {
                // Each writer opens its own store, so the writers meet in the database and not in
                // a shared object.
                auto store = open_store(location);
                // Even writers work for the first station and odd ones for the second, so sixteen
                // writers make eight on each. The ports differ for all of them.
                const std::string station = k_stations[w % 2];
                const std::string port = "/dev/ttyUSB" + std::to_string(w);
                for (int i = 0; i < boards; ++i) {
                    // The index ranges of the writers do not overlap: with 50 boards each, writer
                    // 3 uses 150 to 199. So no two boards of one call share a chip id.
                    BoardRecord record = record_of(w * boards + i, int64_t{writers} * boards);
                    // The record must name the same station and port as the request for its
                    // number, so those from record_of are replaced.
                    record.station = station;
                    record.port = port;
                    // The record is built before the clock starts, so only taking the number and
                    // storing the record are timed.
                    const int64_t start = bench::now_ns();
                    const Number number =
                        store->take({"sn", station, port, record.chip_id, true, {}});
                    store->record_board(record, {&number, 1});
                    costs[static_cast<size_t>(w)].push_back(
                        static_cast<double>(bench::now_ns() - start) / 1e6);
                }
            } catch (const std::exception &error) {
                errors[static_cast<size_t>(w)] = error.what();
            }
        });
    }
    for (std::thread &thread : threads) {
        thread.join();
    }
    // Checked only after all threads have ended. The error of the lowest-numbered writer is
    // thrown, and the times of the others are then dropped.
    for (const std::string &error : errors) {
        if (!error.empty()) {
            throw StoreError(error);
        }
    }
    std::vector<double> all;
    for (const auto &one : costs) {
        all.insert(all.end(), one.begin(), one.end());
    }
    return all;
}

std::string cost_text(const std::vector<double> &costs) {
    const bench::Stats s = bench::stats(costs);
    char text[64];
    std::snprintf(text, sizeof text, "%.2f ms mean, %.2f ms p99", s.mean, s.p99);
    return text;
}

void add_server_rows(const std::string &location, std::vector<bench::Row> &rows) {
    // The store opened here lives only for this statement, so the pool is defined and this store
    // is gone before the writers open theirs.
    open_store(location)->define_pool(
        {"sn", PoolKind::counter, FailedNumber::give_back, 1, 1, {}, {}});
    std::fprintf(stderr, "store bench: PostgreSQL, one writer ...\n");
    rows.push_back({"store, PostgreSQL on a Unix socket: a board's number and record, two "
                    "transactions, one writer",
                    cost_text(board_costs(location, 1, 200)), "—"});
    std::fprintf(stderr, "store bench: PostgreSQL, 16 writers of two stations ...\n");
    // The rate needs the time on the wall, because sixteen boards overlap and their costs cannot
    // be added up. It includes starting the threads and opening their stores.
    const int64_t start = bench::now_ns();
    const std::vector<double> costs = board_costs(location, 16, 50);
    const double seconds = static_cast<double>(bench::now_ns() - start) / 1e9;
    char rate[48];
    std::snprintf(rate, sizeof rate, ", %.0f boards/s",
                  static_cast<double>(costs.size()) / seconds);
    rows.push_back({"store, PostgreSQL: the same, 16 writers of two stations at once on one pool",
                    cost_text(costs) + rate, "—"});
}

int64_t count_boards(Store &store, const BoardFilter &filter) {
    int64_t n = 0;
    // The callback gets each matching record, so the time of a query includes handing over all its
    // rows and not just finding them.
    store.for_each_board(filter, [&](const BoardRecord &) { ++n; });
    return n;
}

} // namespace

int main(int argc, char **argv) {
    bool rows_only = false;
    int64_t total = 1000000;
    std::string server;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0) {
            rows_only = true;
        } else if (std::strcmp(argv[i], "--boards") == 0 && i + 1 < argc) {
            total = std::atoll(argv[++i]);
        } else if (std::strcmp(argv[i], "--postgresql") == 0 && i + 1 < argc) {
            server = argv[++i];
        } else {
            std::fprintf(stderr, "usage: kvat-store-bench [--rows] [--boards N] "
                                 "[--postgresql LOCATION]\n");
            return 2;
        }
    }
    try {
        bench::ScratchFolder scratch("kvat-store-bench");
        std::vector<bench::Row> rows;
        const std::string n_text = std::to_string(total);

        auto store = open_store((scratch.path() / "year.db").string());
        std::fprintf(stderr, "store bench: filling %s records ...\n", n_text.c_str());
        const int64_t fill_start = bench::now_ns();
        std::vector<BoardRecord> batch;
        for (int64_t i = 0; i < total; ++i) {
            batch.push_back(record_of(i, total));
            // The second condition writes the last, shorter batch: 25000 boards go in as 10000,
            // 10000 and 5000.
            if (static_cast<int64_t>(batch.size()) == k_batch || i + 1 == total) {
                store->record_boards(batch);
                batch.clear();
            }
        }
        const double fill_s = static_cast<double>(bench::now_ns() - fill_start) / 1e9;
        // The boards' serial numbers as a list pool, so that a number's lookup searches as many.
        PoolDefinition serials{"sn", PoolKind::list, FailedNumber::give_back, 0, 1, {}, {}};
        for (int64_t i = 0; i < total; ++i) {
            serials.values.push_back(serial_of(i));
        }
        store->define_pool(serials);
        char fill[64];
        std::snprintf(fill, sizeof fill, "%.1f s, %.1f µs a record", fill_s,
                      fill_s * 1e6 / static_cast<double>(total));
        rows.push_back(
            {"store: " + n_text + " board records written in batches of 10000", fill, "—"});

        // For a million boards this is record 500000, on day 182 counted from 0, which is 2 July.
        const std::string mid_day = record_of(total / 2, total).local_day();
        const std::string last_day = record_of(total - 1, total).local_day();
        const int64_t probe = total / 3;
        struct Query {
            std::string what;
            // The queries refer to the store and the filters by reference, so these must stay
            // alive and unchanged until the loop over the queries is done.
            std::function<void()> run;
        };
        BoardFilter one_day;
        one_day.since_day = one_day.until_day = mid_day;
        BoardFilter month;
        // The last twelfth of the boards: for a million it begins at record 916667, on day 334
        // counted from 0, so the range runs from 1 to 31 December.
        month.since_day = record_of(total - total / 12, total).local_day();
        month.until_day = last_day;
        BoardFilter serial;
        serial.serial = serial_of(probe);
        BoardFilter chip;
        chip.chip_id = chip_of(probe);
        BoardFilter latest_failures;
        latest_failures.failures_only = true;
        latest_failures.newest_first = true;
        latest_failures.limit = 100;
        // Copies the day bounds, so it has to come after they are set in one_day.
        BoardFilter day_failures = one_day;
        day_failures.failures_only = true;
        BoardFilter station_day = one_day;
        station_day.station = k_stations[1];
        const Query queries[] = {
            {"yield by day, station and recipe, the whole year", [&] { store->yield({}, {}); }},
            {"yield by station and recipe, the last month",
             [&] {
                 store->yield(month, {false, true, true});
             }},
            {"yield by station and recipe, one day",
             [&] {
                 store->yield(one_day, {false, true, true});
             }},
            {"everything about one serial number",
             [&] {
                 // Both lookups, the board records and the numbers, are timed together as one
                 // answer.
                 count_boards(*store, serial);
                 store->numbers(serial.serial, "");
             }},
            {"everything about one chip id",
             [&] {
                 count_boards(*store, chip);
                 store->numbers("", chip.chip_id);
             }},
            {"the latest 100 failures", [&] { count_boards(*store, latest_failures); }},
            {"the failures of one day", [&] { count_boards(*store, day_failures); }},
            {"one station's boards of one day", [&] { count_boards(*store, station_day); }},
            {"one day exported as CSV",
             [&] {
                 // Opened inside the query, so each of the five runs has its own stream. What is
                 // written is discarded, so no disk output enters the time.
                 std::ofstream sink("/dev/null");
                 write_csv(*store, one_day, sink);
             }},
        };
        for (const Query &query : queries) {
            std::fprintf(stderr, "store bench: %s ...\n", query.what.c_str());
            rows.push_back({"store, " + n_text + " records: " + query.what,
                            ms_text(time_ms(query.run)), "< 1 s"});
        }
        // Closes the year's file before the single boards are timed. It has to come after the last
        // query, since they all use this store.
        store.reset();

        // A board as the line stores it: its number taken, then its record with the number
        // settled, each a transaction synced to the disk.
        auto line = open_store((scratch.path() / "line.db").string());
        // A new file with a pool of its own, so the name "sn" can be used again with another kind
        // of pool.
        line->define_pool({"sn", PoolKind::counter, FailedNumber::give_back, 1, 1, {}, {}});
        std::vector<double> per_board;
        for (int i = 0; i < 200; ++i) {
            BoardRecord record = record_of(i, 200);
            const int64_t start = bench::now_ns();
            // The number has to be taken first, because the record is stored together with it.
            // Both calls lie between the two clock readings.
            const Number number =
                line->take({"sn", record.station, record.port, record.chip_id, true, {}});
            line->record_board(record, {&number, 1});
            per_board.push_back(static_cast<double>(bench::now_ns() - start) / 1e6);
        }
        rows.push_back({"store: a board's number and record, two synced transactions (/tmp)",
                        cost_text(per_board), "—"});
        if (!server.empty()) {
            add_server_rows(server, rows);
        }
        // The rows are printed only here, so an error in any part, the server's included, leaves
        // no table and an exit code of 1.
        bench::print_table(rows, !rows_only);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "kvat-store-bench: %s\n", error.what());
        return 1;
    }
    return 0;
}
