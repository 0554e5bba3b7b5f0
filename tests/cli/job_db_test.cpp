// Where kvat job run records its boards when no --db is given, what --no-db leaves out, and the
// JSON lines board log that a build without the store (Windows) keeps instead.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "errors.hpp"
#include "job_log.hpp"
#include "kvat_run.hpp"
#include "record_text.hpp"
#include "store.hpp"
#include "temp_folder.hpp"
#include "writer_sim.hpp"

namespace {

using kvat_test::TempFolder;

// Sets (or, with nullopt, unsets) an environment variable for the scope of the test.
class ScopedEnv {
public:
    // Copies the old value before changing it, because the pointer from getenv may no longer be
    // valid after setenv. If the variable was not set, old_ stays empty and the destructor unsets
    // it again.
    ScopedEnv(const char *name, const std::optional<std::string> &value) : name_(name) {
        if (const char *old = std::getenv(name)) {
            old_ = old;
        }
        apply(value);
    }
    ~ScopedEnv() { apply(old_); }
    // A copy would restore the variable a second time, at the end of its own scope.
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    // nullopt and an empty string differ here: the first removes the variable, the second leaves
    // it set to nothing.
    void apply(const std::optional<std::string> &value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

    // Held as a pointer, not copied, so the name must outlive the object; the tests pass string
    // literals.
    const char *name_;
    std::optional<std::string> old_;
};

// The caller has to keep the returned pointer for as long as kvat talks to slave_path(), since
// dropping it destroys the simulator.
std::unique_ptr<sim::WriterSim> start_writer() {
    auto writer = std::make_unique<sim::WriterSim>(sim::Options{});
    writer->start();
    return writer;
}

// Writes a recipe whose single step is to connect, enough for a run to end with one board to
// record, and returns its path for the command line.
std::string connect_recipe(const TempFolder &folder) {
    folder.write("connect.toml", "[job]\nname = \"D\"\nbaud = 921600\n"
                                 "[[step]]\ndo = \"connect\"\ntimeout = 1\n");
    return folder.file("connect.toml");
}

// The empty filter lets all boards through, so the callback simply counts them.
size_t record_count(const std::string &db) {
    size_t count = 0;
    kvat::store::open_store(db)->for_each_board({}, [&](const auto &) { ++count; });
    return count;
}

// A station's first run makes the default folder and database, and kvat log finds them without
// being told where.
TEST(JobRunDefaultDb, RecordsInTheDefaultDatabaseThatLogReads) {
    struct Case {
        const char *name;
        std::optional<std::string> xdg; // below the test's folder
        std::string expected;
    };
    for (const Case &c :
         {Case{"XDG_DATA_HOME", "xdg", "xdg/kvat/line.db"},
          Case{"a relative XDG_DATA_HOME is ignored", "relative", "home/.local/share/kvat/line.db"},
          Case{"HOME alone", std::nullopt, "home/.local/share/kvat/line.db"}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        // Three outcomes: no value leaves XDG_DATA_HOME unset, the word "relative" becomes the
        // relative path relative/data, and "xdg" becomes an absolute path in the test's folder, so
        // that the database is expected at xdg/kvat/line.db below it. The XDG base directory rules
        // have relative paths ignored, so the second case must fall back to HOME just like the
        // first.
        const std::optional<std::string> xdg = !c.xdg ? std::nullopt
                                               : *c.xdg == "relative"
                                                   ? std::optional<std::string>("relative/data")
                                                   : std::optional(folder.file(*c.xdg));
        const ScopedEnv data("XDG_DATA_HOME", xdg);
        const ScopedEnv home("HOME", folder.file("home"));
        const auto writer = start_writer();
        const auto run = kvat_test::run_kvat(
            {"-q", "-p", writer->slave_path(), "job", "run", connect_recipe(folder)});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        const std::string db = folder.file(c.expected);
        ASSERT_TRUE(std::filesystem::exists(db)) << db;
        EXPECT_EQ(record_count(db), 1u);
        // No --db here either: the command has to arrive at the same path from the same
        // environment, which is why both ScopedEnv objects are still in scope.
        const auto yield = kvat_test::run_kvat({"--json", "log", "yield"});
        ASSERT_EQ(yield.exit_code, 0) << yield.err;
        EXPECT_EQ(yield.json()["yield"][0]["passed"], 1) << yield.out;
        // Looks in the current directory, where a relative XDG_DATA_HOME would have created its
        // folder if it had been followed.
        EXPECT_FALSE(std::filesystem::exists("relative"));
    }
}

TEST(JobRunDefaultDb, NoDbRecordsNothingAndExcludesDb) {
    TempFolder folder;
    const ScopedEnv data("XDG_DATA_HOME", folder.file("xdg"));
    const auto writer = start_writer();
    const std::string recipe = connect_recipe(folder);
    auto run =
        kvat_test::run_kvat({"-q", "-p", writer->slave_path(), "job", "run", recipe, "--no-db"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // Not even the default folder may appear, so --no-db has to take effect before the path is
    // prepared.
    EXPECT_FALSE(std::filesystem::exists(folder.file("xdg"))) << run.err;
    run = kvat_test::run_kvat({"-p", writer->slave_path(), "job", "run", recipe, "--no-db", "--db",
                               folder.file("line.db")});
    // The two options contradict each other, so the run ends as a usage error and the named
    // database is not created.
    EXPECT_EQ(run.exit_code, kvat::kExitUsage) << run.err;
    EXPECT_FALSE(std::filesystem::exists(folder.file("line.db")));
}

// The station is told where it cannot record before a writer hears from it.
TEST(JobRunDefaultDb, ADefaultThatCannotBeMadeIsNamedBeforeAnyWriter) {
    struct Case {
        const char *name;
        bool xdg_below_a_file;
        const char *message;
    };
    for (const Case &c : {Case{"folder below a file", true, "cannot make the folder"},
                          Case{"no HOME", false, "neither XDG_DATA_HOME nor HOME is set"}}) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        folder.write("file", "");
        // "file" is a regular file, so no folder can be made below it, whichever user runs the
        // test. In the other case both variables are unset and there is no path to try.
        const ScopedEnv data("XDG_DATA_HOME", c.xdg_below_a_file
                                                  ? std::optional(folder.file("file") + "/data")
                                                  : std::nullopt);
        const ScopedEnv home("HOME", std::nullopt);
        const auto writer = start_writer();
        const auto run = kvat_test::run_kvat(
            {"--json", "-p", writer->slave_path(), "job", "run", connect_recipe(folder)});
        EXPECT_EQ(run.exit_code, kvat::kExitUsage) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // The message also has to name the option that lets the station run without a record.
        EXPECT_NE(run.err.find("--no-db"), std::string::npos) << run.err;
        // A writer that received nothing shows that the check came before the first byte on the
        // port, and not after a board was already handled.
        EXPECT_EQ(writer->bytes_received(), 0u);
    }
}

// The station's date in UTC, which the template promises, not its local one: the time zone is
// set to one whose date differs from UTC's right now.
TEST(JobRunSerial, TemplateDatesAreUtc) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    // UTC+14 is a day ahead from 10:00 UTC on, UTC-12 a day behind until 12:00.
    const ScopedEnv zone("TZ", utc.tm_hour >= 10 ? "XXX-14" : "XXX+12");
    // localtime_r is not required to look at TZ again, so the new zone is loaded explicitly.
    tzset();
    TempFolder folder;
    // The erase clears the 16 bytes from 0x0800F800 that the serial step then fills, inside the 64
    // KiB of flash that end at 0x08010000. The template gives eight date digits, a hyphen and the
    // sequence number, 10 characters for a width of 16.
    folder.write("date.toml",
                 "[job]\nname = \"U\"\nbaud = 921600\n"
                 "[target]\nflash = { address = 0x08000000, size = 0x10000 }\n"
                 "[[step]]\ndo = \"connect\"\ntimeout = 1\n"
                 "[[step]]\ndo = \"erase\"\nranges = [{ address = 0x0800F800, length = 16 }]\n"
                 "[[step]]\ndo = \"serial\"\naddress = 0x0800F800\nwidth = 16\n"
                 "format = \"text\"\ntemplate = \"{yyyy}{mm}{dd}-{seq}\"\nstart = 1\n"
                 "on_failure = \"void\"\n");
    const auto writer = start_writer();
    // Builds the serial the template should give. The suffix is "-1" because start is 1 and the
    // database in the new folder has handed out no number yet.
    const auto day = [](std::tm parts) {
        char text[16];
        std::strftime(text, sizeof text, "%Y%m%d", &parts);
        return std::string(text) + "-1";
    };
    const std::string before = day(utc);
    const auto run =
        kvat_test::run_kvat({"--json", "-p", writer->slave_path(), "job", "run",
                             folder.file("date.toml"), "--db", folder.file("line.db")});
    tzset();
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The clock is read again because UTC midnight may pass during the run; the serial may then
    // carry the date from before or after it.
    const std::time_t end = std::time(nullptr);
    std::tm utc_after{};
    gmtime_r(&end, &utc_after);
    std::tm local{};
    localtime_r(&now, &local);
    // Guards the test itself: if the zone had no effect, the local and UTC dates would agree and a
    // tool using local time would pass unnoticed.
    ASSERT_NE(day(local), before) << "the zone does not tell the dates apart";
    const std::string serial = run.json()["serials"][0]["value"];
    EXPECT_TRUE(serial == before || serial == day(utc_after)) << serial;
}

// The name, both hashes and the path are repeated in the record that
// ALineHasTheFieldsOfADatabaseRecord builds, so they must change together.
kvat::recipe::Recipe log_recipe() {
    kvat::recipe::Recipe recipe;
    recipe.name = "T";
    recipe.sha256 = std::string(64, 'a');
    kvat::recipe::InputFile app;
    app.path = "app.bin";
    app.sha256 = std::string(64, 'b');
    // The key "app" is the recipe's own name for the file; the log line is expected to show the
    // path "app.bin" instead.
    recipe.files["app"] = app;
    return recipe;
}

kvat::BoardRun failed_board() {
    kvat::BoardRun board;
    board.port = "COM3";
    board.writer_serial = "KV-SIM-0";
    board.chip_id = "4b56";
    board.steps = {{"connect", 12}, {"write", 40}};
    board.error = kvat::CommandError(kvat::kExitRefused, "writer_refused", "refused", 0x55);
    board.exit_code = kvat::kExitRefused;
    // Counts from zero: index 1 is the second entry of steps, "write", the same step as
    // failed_step_name.
    board.failed_step = 1;
    board.failed_step_name = "write";
    board.address = 0x08000100;
    return board;
}

// The log line has the fields, in order and in form, that the database's JSON lines export
// gives a record, without the database's id.
TEST(JobLog, ALineHasTheFieldsOfADatabaseRecord) {
    const nlohmann::ordered_json line = kvat::board_log_line(log_recipe(), failed_board());
    kvat::store::BoardRecord record;
    // Time, offset, station and version differ from run to run, so they are taken from the line
    // itself. Their values are thus not checked, but their place and form are: the time is parsed
    // and has to come out as the same text again.
    record.time = kvat::store::parse_utc_text(line["utc"]);
    record.utc_offset_minutes = line["utc_offset_minutes"];
    record.station = line["station"];
    record.tool_version = line["tool_version"];
    record.port = "COM3";
    record.writer_serial = "KV-SIM-0";
    record.chip_id = "4b56";
    record.recipe = "T";
    record.recipe_hash = std::string(64, 'a');
    record.images = {{"app.bin", std::string(64, 'b')}};
    record.result = kvat::store::BoardResult::fail;
    record.exit_code = kvat::kExitRefused;
    record.failing_step = "write";
    record.fail_address = 0x08000100;
    record.writer_error = 0x55;
    record.steps = {{"connect", 12}, {"write", 40}};
    nlohmann::ordered_json exported = kvat::store::board_json(record);
    exported.erase("id");
    // ordered_json keeps the order of insertion, and comparing the dumped text makes that order
    // count as well as the values.
    EXPECT_EQ(line.dump(), exported.dump());
}

TEST(JobLog, AppendsALinePerBoardAndALostLineFailsTheBoard) {
    TempFolder folder;
    const std::string path = folder.file("line.jsonl");
    {
        // The block ends the log's life before the file is read back.
        const auto log = kvat::open_job_log(path);
        log->record(log_recipe(), failed_board());
        // Apart from its port this board keeps its defaults, and without an error it has to be
        // logged as "pass".
        kvat::BoardRun passed;
        passed.port = "COM4";
        log->record(log_recipe(), passed);
    }
    std::ifstream in(path);
    std::string first;
    std::string second;
    std::getline(in, first);
    std::getline(in, second);
    // The writer's error 0x55 appears as text padded to eight hexadecimal digits, not as a number.
    EXPECT_EQ(nlohmann::json::parse(first)["code"], "0x00000055");
    EXPECT_EQ(nlohmann::json::parse(second)["result"], "pass");

    // On Linux /dev/full opens normally and fails on writing with "no space left". The loss must
    // therefore surface in record() itself, so the line cannot be left sitting in a buffer when
    // record() returns.
    const auto full = kvat::open_job_log("/dev/full");
    try {
        full->record(log_recipe(), failed_board());
        ADD_FAILURE() << "a line /dev/full cannot hold was taken as stored";
    } catch (const kvat::CommandError &e) {
        // The lost record decides the exit code, although this board had already failed with
        // kExitRefused.
        EXPECT_EQ(e.exit_code(), kvat::kExitRecord);
        EXPECT_EQ(e.name(), "record_lost");
        // The port in the message tells which board has no record.
        EXPECT_NE(std::string(e.what()).find("COM3"), std::string::npos) << e.what();
    }
}

} // namespace
