// kvat job run --db: one record per board and run in the traceability store.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <sqlite3.h>

#include "errors.hpp"
#include "interrupt.hpp"
#include "kvat_run.hpp"
#include "sha256.hpp"
#include "store.hpp"
#include "subprocess.hpp"
#include "temp_folder.hpp"
#include "writer_sim.hpp"

namespace {

using kvat::store::BoardRecord;
using kvat::store::BoardResult;
using kvat_test::TempFolder;
using namespace std::chrono_literals;

// This address is spelled out again in serial_recipe, in k_pool and in two.toml, so a change here
// must be made there too. It lies inside the recipe's flash range, which ends at 0x08010000, with
// 2048 bytes to spare.
constexpr uint32_t k_serial_address = 0x0800F800;

// The returned writer is already running and belongs to the caller, so it must outlive each run
// that uses its port. An empty fault string adds no fault.
std::unique_ptr<sim::WriterSim> start_writer(uint8_t chip, const char *fault = "") {
    sim::Options options;
    if (*fault != 0) {
        options.add_fault(fault);
    }
    // Only the last byte of the simulator's default chip id changes: 0x01 gives
    // 4b56103200005aa51337c001. Tests tell boards apart by this id, so writers used together need
    // different values.
    options.chip_id.back() = chip;
    auto writer = std::make_unique<sim::WriterSim>(std::move(options));
    writer->start();
    return writer;
}

// A recipe that connects, erases and writes a 4-byte little-endian counter from 100 there.
std::string serial_recipe(TempFolder &folder, const std::string &serial_fields) {
    // The caller's fields are appended after "start = 100" and so fall into the last [[step]]
    // table, the serial step. That is where "last" and "on_failure" belong; a new table header
    // added after that step would capture them instead.
    folder.write("serial.toml",
                 "[job]\nname = \"S\"\nbaud = 921600\n"
                 "[target]\nflash = { address = 0x08000000, size = 0x10000 }\n"
                 "[[step]]\ndo = \"connect\"\ntimeout = 1\n"
                 "[[step]]\ndo = \"erase\"\nranges = [{ address = 0x0800F800, length = 4 }]\n"
                 "[[step]]\ndo = \"serial\"\naddress = 0x0800F800\nwidth = 4\nformat = \"le\"\n"
                 "start = 100\n" +
                     serial_fields);
    return folder.file("serial.toml");
}

// Each call opens the database afresh, so it sees what a finished run has stored. The temporary
// store lives until for_each_board returns, and the records are copied out before it closes. A
// StoreError passes through to the caller, which the polling loop of the killed-run test relies
// on.
std::vector<BoardRecord> records(const std::string &db) {
    std::vector<BoardRecord> found;
    kvat::store::open_store(db)->for_each_board(
        {}, [&](const BoardRecord &record) { found.push_back(record); });
    return found;
}

// The low byte comes first, to match format = "le" with width = 4 in the recipe: 102 is 0x66 and
// gives 66 00 00 00.
sim::Bytes le32(uint32_t value) {
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

// A pool is named by the recipe's job name, an "@" and the address of the serial step. Renaming
// the job "S" in serial_recipe would make the pool_status lookups here ask for a pool that the run
// never defined.
const std::string k_pool = "S@0x0800F800";

TEST(JobRunDb, RecordsEveryBoardWithItsStepsAndFailure) {
    TempFolder folder;
    const std::string image(1024, '\x5A');
    folder.write("app.bin", image);
    const std::string hash =
        kvat::recipe::sha256_hex({reinterpret_cast<const uint8_t *>(image.data()), image.size()});
    folder.write("line.toml", "[job]\nname = \"T\"\nbaud = 921600\n"
                              "[target]\nflash = { address = 0x08000000, size = 0x20000 }\n"
                              "[files.app]\npath = \"app.bin\"\naddress = 0x08000000\n"
                              "sha256 = \"" +
                                  hash +
                                  "\"\n[[step]]\ndo = \"connect\"\n"
                                  "[[step]]\ndo = \"write\"\nimage = \"app\"\n");
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    // The first element spells out std::pair and so fixes the element type for the two bare brace
    // lists after it. Its second member is an int, hence the cast to a byte below. The order
    // matters: writers[0] is the good one, writers[1] refuses its second chunk and writers[2]
    // leaves its second chunk unanswered once.
    for (const auto &[fault, chip] :
         {std::pair{"", 0xDE}, {"refuse=109@2:0x55", 0x02}, {"silent=109@2", 0xFF}}) {
        sim::Options options;
        if (*fault != 0) {
            options.add_fault(fault);
        }
        options.chip_id.back() = static_cast<uint8_t>(chip);
        writers.push_back(std::make_unique<sim::WriterSim>(std::move(options)));
        writers.back()->start();
    }
    const std::string db = folder.file("line.db");
    // The third writer's unanswered chunk costs a short wait, not the engine's 5 s.
    setenv("KVAT_REPLY_TIMEOUT_MS", "200", 1);
    const auto run = kvat_test::run_kvat({"-p", writers[0]->slave_path(), "-p",
                                          writers[1]->slave_path(), "-p", writers[2]->slave_path(),
                                          "job", "run", folder.file("line.toml"), "--db", db});
    // kvat runs inside this process, so the variable has to be removed again or later tests would
    // run with the short timeout.
    unsetenv("KVAT_REPLY_TIMEOUT_MS");
    EXPECT_EQ(run.exit_code, 1) << run.err;
    // The request left unanswered is sent again and then succeeds, so this board passes and the
    // retry shows in its line.
    EXPECT_NE(run.out.find(writers[2]->slave_path() + ": pass, chip 4b56103200005aa51337c0ff, 1 "
                                                      "retry, "),
              std::string::npos)
        << run.out;

    std::vector<kvat::store::BoardRecord> records;
    kvat::store::open_store(db)->for_each_board(
        {}, [&](const kvat::store::BoardRecord &record) { records.push_back(record); });
    ASSERT_EQ(records.size(), 3u);
    // The three boards run at the same time, so their records can be stored in any order. Sorting
    // by chip id gives a fixed one: ...c002 is the refusing writer, ...c0de the good one and
    // ...c0ff the one with the retry, since digits sort before letters.
    std::sort(records.begin(), records.end(),
              [](const auto &a, const auto &b) { return a.chip_id < b.chip_id; });
    EXPECT_EQ(records[0].result, kvat::store::BoardResult::fail);
    EXPECT_EQ(records[0].chip_id, "4b56103200005aa51337c002");
    EXPECT_EQ(records[0].failing_step, "write");
    // The image goes out in 256-byte chunks and the second is refused: 0x08000000 + 1 * 256 =
    // 0x08000100.
    EXPECT_EQ(records[0].fail_address, 0x08000100u);
    EXPECT_EQ(records[0].writer_error, 0x55u);
    EXPECT_EQ(records[1].result, kvat::store::BoardResult::pass);
    EXPECT_EQ(records[1].chip_id, "4b56103200005aa51337c0de");
    EXPECT_EQ(records[1].port, writers[0]->slave_path());
    EXPECT_EQ(records[1].recipe, "T");
    ASSERT_EQ(records[1].steps.size(), 2u);
    EXPECT_EQ(records[1].steps[1].step, "write");
    ASSERT_EQ(records[1].images.size(), 1u);
    EXPECT_EQ(records[1].images[0].sha256, hash);
    EXPECT_EQ(records[1].retries, 0);
    EXPECT_EQ(records[2].result, kvat::store::BoardResult::pass);
    EXPECT_EQ(records[2].retries, 1) << "a repeated request is recorded";
}

// The line ships what kvat calls a pass: a board whose record cannot be stored is none.
TEST(JobRunDb, ABoardWhoseRecordCannotBeStoredIsNoPass) {
    TempFolder folder;
    folder.write("connect.toml", "[job]\nname = \"R\"\nbaud = 921600\n"
                                 "[[step]]\ndo = \"connect\"\ntimeout = 1\n");
    const auto writer = start_writer(0x01);
    const std::string db = folder.file("line.db");
    const std::vector<std::string> args = {
        "-p", writer->slave_path(), "job", "run", folder.file("connect.toml"), "--db", db};
    // This first run creates the database and its boards table, which the trigger below needs in
    // order to attach. It also leaves the one record that the last check of the test counts.
    const auto stored = kvat_test::run_kvat(args);
    ASSERT_EQ(stored.exit_code, 0) << stored.err;
    ASSERT_EQ(records(db).size(), 1u);

    // From here on the database refuses every new board, as a full disk would.
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    // The trigger is stored in the database file, so it acts on the connections that kvat opens
    // later, after this handle is closed. RAISE(ABORT) fails the insert with the given text and
    // leaves the existing rows alone, so the database still opens and reads normally.
    EXPECT_EQ(sqlite3_exec(handle,
                           "CREATE TRIGGER refuse BEFORE INSERT ON boards "
                           "BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(handle);

    // A board that failed of itself loses its record as well, and its document says so too;
    // either weighs as a lost --record line does.
    const auto failing = start_writer(0x02, "refuse=100:0x55");
    std::vector<std::string> both = args;
    // Inserting at the front puts the failing writer before the healthy one, which makes it
    // rows[0] in the JSON output further down. The healthy writer, whose only trouble is the lost
    // record, is rows[1].
    both.insert(both.begin(), {"-p", failing->slave_path()});
    const auto lost = kvat_test::run_kvat(both);
    EXPECT_EQ(lost.exit_code, kvat::kExitRecord) << lost.out << lost.err;
    EXPECT_EQ(lost.out.find("pass"), std::string::npos) << lost.out;
    EXPECT_NE((lost.out + lost.err).find("database or disk is full"), std::string::npos)
        << lost.out << lost.err;
    const size_t warning = lost.err.find("board not recorded");
    // This has to be an ASSERT: substr below throws when its start is npos.
    ASSERT_NE(warning, std::string::npos) << lost.err;
    const std::string named = lost.err.substr(warning, lost.err.find('\n', warning) - warning);
    // The second search starts one character past the first hit, so it can only find a repeat of
    // the database path within the same warning line.
    EXPECT_EQ(named.find(db, named.find(db) + 1), std::string::npos) << "named once: " << named;
    EXPECT_NE(lost.out.find("FAIL at step 1 (connect) [0x00000055]: "), std::string::npos)
        << lost.out;
    EXPECT_NE(lost.out.find(", not recorded, "), std::string::npos) << lost.out;
    both.insert(both.begin(), "--json");
    const auto rows = kvat_test::run_kvat(both).json()["ports"];
    ASSERT_EQ(rows.size(), 2u);
    for (const auto &row : rows) {
        EXPECT_EQ(row["result"], "fail") << row;
        EXPECT_EQ(row["exit_code"], kvat::kExitRecord) << row;
        EXPECT_EQ(row["record_error"]["name"], "record_lost") << row;
    }
    // A lost record does not replace an error the board already had: it goes into record_error,
    // and the exit code becomes kExitRecord. Only a board with no failure of its own, like
    // rows[1], shows record_lost as its main error.
    EXPECT_EQ(rows[0]["error"]["code"], "0x00000055") << "the board's own failure stays";
    EXPECT_EQ(rows[1]["error"]["name"], "record_lost");
    // Two further runs of two boards each have added nothing; the record is still the one from
    // before the trigger.
    EXPECT_EQ(records(db).size(), 1u);
}

// Two writers draw from one counter: each board gets its own number, written where the recipe
// says and stored with its record.
TEST(JobRunSerial, EachBoardGetsItsOwnNumberWrittenAndRecorded) {
    TempFolder folder;
    const std::string recipe = serial_recipe(folder, "on_failure = \"void\"\n");
    const auto a = start_writer(0x01);
    const auto b = start_writer(0x02);
    const std::string db = folder.file("line.db");
    const auto run = kvat_test::run_kvat(
        {"--json", "-p", a->slave_path(), "-p", b->slave_path(), "job", "run", recipe, "--db", db});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;

    // Both writers ask for a number at the same time, so either may get 100. The map from chip id
    // to number lets the checks follow each board without assuming who came first.
    std::map<std::string, std::string> serial_of_chip;
    for (const BoardRecord &record : records(db)) {
        EXPECT_EQ(record.result, BoardResult::pass);
        EXPECT_EQ(record.serial_pool, k_pool);
        serial_of_chip[record.chip_id] = record.serial;
    }
    ASSERT_EQ(serial_of_chip.size(), 2u);
    const std::string serial_a = serial_of_chip["4b56103200005aa51337c001"];
    const std::string serial_b = serial_of_chip["4b56103200005aa51337c002"];
    EXPECT_NE(serial_a, serial_b);
    // The pairs hold plain pointers because the elements of an initializer list are copied and a
    // unique_ptr cannot be; a and b keep ownership.
    for (const auto &[writer, serial] : {std::pair{a.get(), serial_a}, {b.get(), serial_b}}) {
        // Checked before std::stoul, which throws on an empty or non-numeric string. With start =
        // 100 and two boards, 100 and 101 are the only numbers that can have been given out.
        ASSERT_TRUE(serial == "100" || serial == "101") << serial;
        EXPECT_EQ(writer->memory(k_serial_address, 4), le32(std::stoul(serial)));
    }
    const auto rows = run.json()["ports"];
    ASSERT_EQ(rows.size(), 2u);
    // The rows follow the order of the -p options, so rows[0] is the board on writer a.
    EXPECT_EQ(rows[0]["serials"][0]["value"], serial_a);
    const auto pool = kvat::store::open_store(db)->pool_status(k_pool);
    EXPECT_EQ(pool.used, 2);
    EXPECT_EQ(pool.reserved, 0);
}

// A board whose number write is refused fails at the serial step; its number is voided or given
// back as the recipe says, and the next board gets the next number or that one.
TEST(JobRunSerial, AFailedBoardsNumberIsVoidedOrReturned) {
    struct Case {
        const char *policy;
        int64_t voided;
        const char *next_serial;
    };
    // Both cases fail the first board on number 100. With "void" that number is spent and the next
    // board gets 101; with "return" it goes back to the pool and the next board gets 100 again.
    for (const Case &c : {Case{"void", 1, "101"}, Case{"return", 0, "100"}}) {
        SCOPED_TRACE(c.policy);
        // A new folder for each case gives a new database, so the counter starts at 100 again.
        TempFolder folder;
        const std::string recipe =
            serial_recipe(folder, std::string("on_failure = \"") + c.policy + "\"\n");
        const std::string db = folder.file("line.db");
        // The number is the only thing this recipe writes, so refusing the first write request
        // hits the serial step and leaves connect and erase to succeed.
        const auto bad = start_writer(0x01, "refuse=109@1:0x55");
        auto run =
            kvat_test::run_kvat({"-q", "-p", bad->slave_path(), "job", "run", recipe, "--db", db});
        EXPECT_EQ(run.exit_code, kvat::kExitRefused) << run.err;
        auto found = records(db);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].result, BoardResult::fail);
        EXPECT_EQ(found[0].failing_step, "serial");
        EXPECT_EQ(found[0].serial, "100");
        // Whatever the policy, a finished run must leave no number reserved. Voided is 1 or 0 by
        // the policy, and the failed record keeps number 100 in both cases.
        const auto pool = kvat::store::open_store(db)->pool_status(k_pool);
        EXPECT_EQ(pool.voided, c.voided);
        EXPECT_EQ(pool.reserved, 0);

        const auto good = start_writer(0x02);
        run =
            kvat_test::run_kvat({"-q", "-p", good->slave_path(), "job", "run", recipe, "--db", db});
        EXPECT_EQ(run.exit_code, 0) << run.err;
        found = records(db);
        ASSERT_EQ(found.size(), 2u);
        // The second run added its record after the failed board's, so index 1 is the good board.
        EXPECT_EQ(found[1].serial, c.next_serial);
    }
}

// A used-up counter refuses the job before any writer hears from it; with --no-db the serial
// step is refused as well.
TEST(JobRunSerial, AUsedUpPoolOrNoDatabaseTouchesNoBoard) {
    TempFolder folder;
    const std::string recipe = serial_recipe(folder, "last = 100\non_failure = \"void\"\n");
    const std::string db = folder.file("line.db");
    const auto first = start_writer(0x01);
    // With start and last both 100 the pool holds a single number, and this board uses it.
    ASSERT_EQ(
        kvat_test::run_kvat({"-q", "-p", first->slave_path(), "job", "run", recipe, "--db", db})
            .exit_code,
        0);

    const auto second = start_writer(0x02);
    // The simulator's memory is read directly and not over the serial line, so this does not count
    // towards bytes_received, which must still be 0 at the end.
    const sim::Bytes before = *second->memory(k_serial_address, 4);
    auto run = kvat_test::run_kvat(
        {"--json", "-p", second->slave_path(), "job", "run", recipe, "--db", db});
    EXPECT_EQ(run.exit_code, kvat::kExitRefused) << run.err;
    EXPECT_EQ(run.json()["error"]["name"], "pool_exhausted") << run.out;
    run = kvat_test::run_kvat(
        {"--json", "-p", second->slave_path(), "job", "run", recipe, "--no-db"});
    EXPECT_EQ(run.exit_code, kvat::kExitUsage);
    EXPECT_NE(run.err.find("needs the traceability database"), std::string::npos) << run.err;
    // The count runs from the writer's start, so it covers both refused runs. It says more than
    // the memory check below: not even a query for the writer's information was sent.
    EXPECT_EQ(second->bytes_received(), 0u);
    EXPECT_EQ(second->memory(k_serial_address, 4), before);
    EXPECT_EQ(records(db).size(), 1u);
}

// Two writers, one number left: the board that cannot have it is not touched, nor counted.
TEST(JobRunSerial, TheLastNumberGoesToOneBoardAndTheOtherIsLeftAlone) {
    TempFolder folder;
    const std::string recipe = serial_recipe(folder, "last = 100\non_failure = \"void\"\n");
    const std::string db = folder.file("line.db");
    const auto a = start_writer(0x01);
    const auto b = start_writer(0x02);
    // Taken from writer a but compared with whichever writer is left alone, so it relies on both
    // simulators starting with the same contents at this address.
    const sim::Bytes blank = *a->memory(k_serial_address, 4);
    const auto run = kvat_test::run_kvat(
        {"--json", "-p", a->slave_path(), "-p", b->slave_path(), "job", "run", recipe, "--db", db});
    EXPECT_EQ(run.exit_code, kvat::kExitRefused) << run.err;
    const auto rows = run.json()["ports"];
    ASSERT_EQ(rows.size(), 2u) << run.out;
    // Either board may win the last number, so the loser's row is worked out from the result. If
    // neither passed, left is 0 and the check on rows[1] fails.
    const size_t left = rows[0]["result"] == "pass" ? 1 : 0;
    EXPECT_EQ(rows[1 - left]["result"], "pass") << run.out;
    EXPECT_EQ(rows[left]["error"]["name"], "pool_exhausted") << run.out;
    // An empty step list shows that the board was turned away before its first step, the connect,
    // and not when it reached the serial step. One number was still left when the job started, so
    // the error belongs to this port and not to the whole job.
    EXPECT_TRUE(rows[left]["steps"].empty()) << run.out;
    const auto &untouched = left == 0 ? a : b;
    EXPECT_EQ(untouched->memory(k_serial_address, 4), blank);
    EXPECT_EQ(records(db).size(), 1u);
}

// A list step and a text counter on one board: both written, both settled with its one record.
TEST(JobRunSerial, ListAndTextNumbersOfOneBoard) {
    TempFolder folder;
    const std::string macs = "00:11:22:33:44:55\n00:11:22:33:44:56\n";
    folder.write("macs.txt", macs);
    const std::string hash =
        kvat::recipe::sha256_hex({reinterpret_cast<const uint8_t *>(macs.data()), macs.size()});
    // The erased 32 bytes, 0x0800F800 to 0x0800F81F, cover both fields: the text takes the first 8
    // bytes and the list entry 6 bytes from 0x0800F810. Each serial step has its own address and
    // therefore its own pool.
    folder.write("two.toml",
                 "[job]\nname = \"L\"\nbaud = 921600\n"
                 "[target]\nflash = { address = 0x08000000, size = 0x10000 }\n"
                 "[files.macs]\npath = \"macs.txt\"\nsha256 = \"" +
                     hash +
                     "\"\n[[step]]\ndo = \"connect\"\ntimeout = 1\n"
                     "[[step]]\ndo = \"erase\"\nranges = [{ address = 0x0800F800, length = 32 }]\n"
                     "[[step]]\ndo = \"serial\"\naddress = 0x0800F800\nwidth = 8\n"
                     "format = \"text\"\ntemplate = \"KV-{seq:04}\"\nstart = 7\n"
                     "on_failure = \"void\"\n"
                     "[[step]]\ndo = \"serial\"\naddress = 0x0800F810\nwidth = 6\n"
                     "format = \"hex\"\nlist = \"macs\"\non_failure = \"return\"\n");
    const auto writer = start_writer(0x01);
    const std::string db = folder.file("line.db");
    const auto run = kvat_test::run_kvat(
        {"--json", "-p", writer->slave_path(), "job", "run", folder.file("two.toml"), "--db", db});
    ASSERT_EQ(run.exit_code, 0) << run.err << run.out;
    // Sequence 7 through "KV-{seq:04}" gives the seven characters KV-0007, and the eighth byte of
    // the field is filled with zero.
    EXPECT_EQ(writer->memory(0x0800F800, 8), sim::Bytes({'K', 'V', '-', '0', '0', '0', '7', 0}));
    // The first line of the list is used, and its bytes are written in the order they are read,
    // not reversed as the little-endian counter's are.
    EXPECT_EQ(writer->memory(0x0800F810, 6), sim::Bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
    const auto found = records(db);
    ASSERT_EQ(found.size(), 1u);
    // A record's serial field holds the number of the first serial step; the list entry is checked
    // through the JSON output and its pool.
    EXPECT_EQ(found[0].serial, "KV-0007");
    // With a single port the JSON document is the board's own, so there is no "ports" array to go
    // through as in the tests with two writers.
    const auto serials = run.json()["serials"];
    ASSERT_EQ(serials.size(), 2u) << run.out;
    EXPECT_EQ(serials[1]["pool"], "L@0x0800F810");
    const auto store = kvat::store::open_store(db);
    EXPECT_EQ(store->pool_status("L@0x0800F800").used, 1);
    EXPECT_EQ(store->pool_status("L@0x0800F810").used, 1);
    // The list has two entries and one board took one, so one is left.
    EXPECT_EQ(store->pool_status("L@0x0800F810").free, 1);
}

// The cycle ends by itself once the board that took the last number is done.
TEST(JobRunSerial, ACycleStopsWhenItsPoolIsUsedUp) {
    TempFolder folder;
    const std::string recipe = serial_recipe(folder, "last = 100\non_failure = \"void\"\n");
    const std::string db = folder.file("line.db");
    const auto writer = start_writer(0x01);
    // Nothing in this test sets the interrupt flag, so the call can only return because the cycle
    // stopped by itself.
    const auto run = kvat_test::run_kvat(
        {"-p", writer->slave_path(), "job", "run", recipe, "--cycle", "--db", db});
    // The exit code tells of the used-up pool, although the only board passed.
    EXPECT_EQ(run.exit_code, kvat::kExitRefused) << run.err;
    EXPECT_NE(run.err.find("has no number left; the cycle stops"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("boards passed 1, failed 0"), std::string::npos) << run.err;
    EXPECT_EQ(records(db).size(), 1u);
}

// A cycle killed while one board's number is written: the next run voids that number, names it,
// and every number taken is used or void, none twice.
TEST(JobRunSerial, ANumberAKilledRunHeldIsRecoveredAndAccountedFor) {
    TempFolder folder;
    const std::string recipe = serial_recipe(folder, "on_failure = \"return\"\n");
    const std::string db = folder.file("line.db");
    const auto good = start_writer(0x01);
    // Its number write is never answered: the number stays reserved until the kill.
    const auto stuck = start_writer(0x02, "silent=109");
    // This run needs a process of its own: SIGKILL would otherwise end the test program too. A
    // killed process gets no chance to settle the number it holds.
    const pid_t pid =
        kvat_test::start_program({KVAT_EXE, "-q", "-p", good->slave_path(), "-p",
                                  stuck->slave_path(), "job", "run", recipe, "--cycle", "--db", db},
                                 "/dev/null", "/dev/null");
    ASSERT_GT(pid, 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    bool ready = false;
    while (!ready && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        try {
            const auto store = kvat::store::open_store(db);
            // One record and one reservation mean that the good board is settled and the stuck one
            // holds its number. The kill has to fall in that state for the counts below to be
            // exact.
            ready = store->reservations({}).size() == 1 && records(db).size() == 1;
        } catch (const kvat::store::StoreError &) {
            // Not created yet, or its pool not defined yet.
        }
    }
    // The child is killed and reaped before the ASSERT, so a wait that timed out does not leave a
    // cycle running. Waiting for its end also keeps it from overlapping with the next run on the
    // same database and ports.
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(ready);

    // The stuck writer's board moves to a writer that answers.
    const auto replaced = start_writer(0x02);
    const auto run = kvat_test::run_kvat(
        {"-p", good->slave_path(), "-p", replaced->slave_path(), "job", "run", recipe, "--db", db});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The two boards took 100 and 101 in an unknown order, so the text stops at "10" to match
    // either.
    EXPECT_NE(run.err.find("recovered from a stopped run: number 10"), std::string::npos)
        << run.err;

    const auto store = kvat::store::open_store(db);
    const auto pool = store->pool_status(k_pool);
    EXPECT_EQ(pool.reserved, 0);
    // The good board runs again but keeps the number it already had, and the replaced one takes a
    // new number, which makes two used. The number held at the kill is voided even though the
    // recipe says "return": that policy settles boards that failed, not a number left by a stopped
    // run.
    EXPECT_EQ(pool.used, 2);
    EXPECT_EQ(pool.voided, 1);
    std::map<std::string, std::string> chip_of_serial;
    for (const BoardRecord &record : records(db)) {
        ASSERT_EQ(record.result, BoardResult::pass);
        const auto [at, fresh] = chip_of_serial.emplace(record.serial, record.chip_id);
        // The good board has a passing record from each run, both with the same number, so a
        // repeat is accepted only for the same chip.
        EXPECT_TRUE(fresh || at->second == record.chip_id) << record.serial;
    }
    EXPECT_EQ(chip_of_serial.size(), 2u);
    // 100 and 101 went to the killed run and the recovered one is not handed out again, so this
    // board gets 102.
    EXPECT_EQ(replaced->memory(k_serial_address, 4), le32(102));
}

// Eight writers in a cycle draw from one counter while boards come and go at random, some of
// them bad: no number goes to two boards, and every number is accounted for in the database,
// used by a board that passed or given back by one that failed.
TEST(JobRunSerial, EightWritersInACycleShareOnePool) {
    TempFolder folder;
    // The pool runs from 100 to 131 inclusive, which is 32 numbers.
    const std::string recipe = serial_recipe(folder, "last = 131\non_failure = \"return\"\n");
    const std::string db = folder.file("line.db");
    std::vector<std::unique_ptr<sim::WriterSim>> writers;
    std::vector<std::string> args = {"-q"};
    for (uint32_t i = 0; i < 8; ++i) {
        sim::Options options;
        options.boards = sim::BoardPlan::parse("random=500:60");
        options.boards.parse_bad("verify=0.15,refuse=0.1");
        options.boards.writer_index = i;
        options.boards.seed = i + 1;
        writers.push_back(std::make_unique<sim::WriterSim>(std::move(options)));
        writers.back()->start();
        args.insert(args.end(), {"-p", writers.back()->slave_path()});
    }
    args.insert(args.end(), {"job", "run", recipe, "--cycle", "--db", db});
    // The cycle ends by itself once the pool is used up; a stop bounds it should it not.
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!done && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(20ms);
        }
        // If the run ended in time this stores false; after 30 s it stores true, which stops the
        // cycle and is what the test later reads as a failure.
        kvat::interrupt_flag().store(!done.load());
    });
    const auto run = kvat_test::run_kvat(args);
    // The order counts: done releases the watchdog, and the join makes sure that its last store
    // has happened before the flag is read and cleared. The flag is shared by the whole process,
    // so a true left in it would interrupt later tests.
    done = true;
    watchdog.join();
    const bool stopped = kvat::interrupt_flag().exchange(false);
    ASSERT_FALSE(stopped) << "the cycle did not end with its pool\n" << run.err;
    EXPECT_EQ(run.exit_code, kvat::kExitRefused) << run.err;

    const auto store = kvat::store::open_store(db);
    const std::vector<BoardRecord> boards = records(db);
    std::map<std::string, std::string> chip_of_serial;
    std::set<std::string> chips;
    for (const BoardRecord &record : boards) {
        EXPECT_TRUE(chips.insert(record.chip_id).second) << record.chip_id << " ran twice";
        if (record.result == BoardResult::pass) {
            const auto [at, fresh] = chip_of_serial.emplace(record.serial, record.chip_id);
            EXPECT_TRUE(fresh) << "number " << record.serial << " passed on " << at->second
                               << " and " << record.chip_id;
        }
    }
    size_t bad = 0;
    // This is a second pass over the records because a number given back by a failed board may be
    // used by one recorded later. The map of passed numbers must be complete before it can show
    // that.
    for (const BoardRecord &record : boards) {
        // A board is never started to find its pool used up at its serial step.
        EXPECT_FALSE(record.serial.empty() && record.failing_step == "serial") << record.chip_id;
        if (record.result == BoardResult::pass || record.serial.empty()) {
            // Failed before its number: pulled out early.
            continue;
        }
        EXPECT_EQ(record.result, BoardResult::fail);
        ++bad;
        // Given back: free now, or used since by another board.
        const auto used_by = chip_of_serial.find(record.serial);
        bool free = false;
        for (const auto &history : store->numbers(record.serial, "")) {
            free = free || history.state == "free";
        }
        EXPECT_TRUE(used_by != chip_of_serial.end() || free)
            << "number " << record.serial << " of a failed board is lost";
    }
    // Without a failed board that had held a number, the checks in the loop above would pass
    // without having tested anything.
    EXPECT_GT(bad, 0u) << "no bad board came: the test shows nothing of a failure";
    const auto pool = store->pool_status(k_pool);
    EXPECT_EQ(pool.reserved, 0);
    EXPECT_EQ(pool.voided, 0);
    EXPECT_EQ(pool.used, static_cast<int64_t>(chip_of_serial.size()));
    // With nothing reserved or voided, used and free must add up to the 32 numbers of the range.
    // Only the sum is fixed, since a number given back near the end may still be free.
    EXPECT_EQ(pool.used + pool.free, 32);
    for (const auto &[serial, chip] : chip_of_serial) {
        const int64_t number = std::stoll(serial);
        EXPECT_TRUE(number >= 100 && number <= 131) << serial;
    }
}

} // namespace
