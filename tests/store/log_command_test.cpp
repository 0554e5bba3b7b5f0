/*
 * Runs the log command on a store with known contents and checks its exit code, its output and its
 * messages. The fixture writes three boards through the store's own interface, and the tests then
 * read them back through the command line, so that arguments, queries and formatting are tested
 * together. An answered query ends with 0; one that cannot be answered ends with 2 and gives the
 * reason on standard error. The last test uses no fixture, as it is about a server that is not
 * there.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "kvat_run.hpp"
#include "record_text.hpp"
#include "store_fixture.hpp"

namespace {

using namespace kvat::store;
using testing::HasSubstr;

// Three boards of one station: chip c1 passes with number 1, c2 fails with number 2, which is
// returned, and c3 passes with number 2.
class KvatLog : public kvat_test::BackendTest {
protected:
    void SetUp() override {
        BackendTest::SetUp();
        // A skip in the base class returns only from the base's SetUp, so it has to be asked for
        // here, before a store is opened on a backend that may be missing.
        if (IsSkipped()) {
            return;
        }
        auto store = fixture_.open();
        store->define_pool({"sn", PoolKind::counter, FailedNumber::give_back, 1, 1, {}, {}});
        int minute = 0;
        for (const auto &[chip, result] :
             {std::pair{"c1", BoardResult::pass}, std::pair{"c2", BoardResult::fail},
              std::pair{"c3", BoardResult::pass}}) {
            const Number number = store->take({"sn", "st1", "/dev/ttyUSB0", chip, true, {}});
            BoardRecord record = kvat_test::board(chip, result);
            // Fixed times, one minute apart from 08:00 to 08:02, put the boards on one known day,
            // which the yield by day relies on, and in a known order.
            record.time = parse_utc_text("2026-05-01T08:0" + std::to_string(minute++) + ":00.000Z");
            if (result == BoardResult::fail) {
                record.failing_step = "verify";
                record.fail_address = 0x08000010;
            }
            // Recording settles the number before the next take, which is why c3 is given the 2
            // that c2 has just returned.
            store->record_board(record, {&number, 1});
        }
    }

    // A leading --json stays before the command, as a global option does.
    kvat_test::KvatRun log(std::vector<std::string> args) {
        // {"--json", "yield"} becomes --json log --db PATH yield, and {"yield"} becomes log --db
        // PATH yield.
        const bool json = !args.empty() && args.front() == "--json";
        // Without --json the range is empty and nothing is erased.
        args.erase(args.begin(), args.begin() + (json ? 1 : 0));
        args.insert(args.begin(), {"log", "--db", fixture_.path()});
        if (json) {
            args.insert(args.begin(), "--json");
        }
        return kvat_test::run_kvat(args);
    }

    // GoogleTest builds a new fixture object for each test, so a board added by one test is not
    // seen by the next.
    kvat_test::StoreFixture fixture_{GetParam()};
};
KVAT_STORE_BACKENDS(KvatLog);

TEST_P(KvatLog, AnswersEachQueryInTextAndJson) {
    const auto yield = log({"yield", "--by", "station"});
    EXPECT_EQ(yield.exit_code, 0) << yield.err;
    EXPECT_THAT(yield.out, HasSubstr("st1"));
    // Two of three boards passed: 2 / 3 is 66.7%.
    EXPECT_THAT(yield.out, HasSubstr("66.7%"));
    const auto yield_json = log({"--json", "yield"}).json();
    EXPECT_EQ(yield_json["yield"][0]["day"], "2026-05-01");
    EXPECT_EQ(yield_json["yield"][0]["boards"], 3);
    EXPECT_EQ(yield_json["yield"][0]["passed"], 2);

    const auto serial = log({"--json", "serial", "2"}).json();
    EXPECT_EQ(serial["boards"].size(), 2u); // the failure held it too
    EXPECT_EQ(serial["numbers"][0]["state"], "used");
    // The number's own entry names c3, the board that used it, although c2 held it first.
    EXPECT_EQ(serial["numbers"][0]["chip_id"], "c3");
    const auto chip = log({"chip", "c2"});
    EXPECT_EQ(chip.exit_code, 0) << chip.err;
    EXPECT_THAT(chip.out, HasSubstr("fail  serial 2  at verify  address 0x08000010"));
    EXPECT_THAT(chip.out, HasSubstr("returned"));
    // No brace may appear in the text form, which would mean that JSON had leaked into it.
    EXPECT_THAT(chip.out, testing::Not(HasSubstr("{")));

    const auto failures = log({"--json", "failures"}).json();
    ASSERT_EQ(failures["failures"].size(), 1u);
    EXPECT_EQ(failures["failures"][0]["chip_id"], "c2");
}

// What the database holds came from writers, list files and other stations: on the terminal it
// cannot forge a line or move the cursor; JSON keeps it as it is.
TEST_P(KvatLog, RecordedTextsCannotForgeLinesOnTheTerminal) {
    const std::string forged = "\x1b[2J\r\nFAKE";
    fixture_.open()->record_board(
        kvat_test::board("c4", BoardResult::fail, "st" + forged, "/dev/ttyUSB" + forged), {});
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"failures"}, {"chip", "c4"}, {"yield"}}) {
        const auto run = log(args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_THAT(run.out, HasSubstr("st?[2J??FAKE")) << args[0];
        for (const char control : {'\x1b', '\r'}) {
            EXPECT_EQ(run.out.find(control), std::string::npos) << args[0] << int(control);
        }
    }
    EXPECT_EQ(log({"--json", "chip", "c4"}).json()["boards"][0]["station"], "st" + forged);
}

TEST_P(KvatLog, ExportsAsCsvOrJsonLines) {
    const auto lines = log({"export", "--format", "jsonl", "--station", "st1"});
    EXPECT_EQ(lines.exit_code, 0) << lines.err;
    std::istringstream in(lines.out);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        EXPECT_EQ(nlohmann::json::parse(line)["station"], "st1");
        ++count;
    }
    EXPECT_EQ(count, 3);

    kvat_test::TempFolder folder;
    const auto csv = log({"export", "-o", folder.file("boards.csv")});
    EXPECT_EQ(csv.exit_code, 0) << csv.err;
    EXPECT_THAT(csv.err, HasSubstr("3 records written"));
    std::ifstream file(folder.file("boards.csv"));
    std::string header;
    std::getline(file, header);
    EXPECT_THAT(header, HasSubstr("id,utc,utc_offset_minutes,day,station"));

    // `-o /dev/stdout >> keep.csv`: through the shell's descriptor, which appends, rather than
    // the file it leads to opened anew and emptied.
    folder.write("keep.csv", "kept\n");
    // The descriptor is opened for appending and then passed by its number, as a shell's
    // redirection would do. With O_CLOEXEC, a program started by exec would not have it, so the
    // test relies on the command running within this process.
    const int fd = open(folder.file("keep.csv").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto appended =
        log({"export", "--format", "jsonl", "-o", "/dev/fd/" + std::to_string(fd)});
    close(fd);
    EXPECT_EQ(appended.exit_code, 0) << appended.err;
    std::ifstream kept(folder.file("keep.csv"));
    std::vector<std::string> kept_lines;
    for (std::string kept_line; std::getline(kept, kept_line);) {
        kept_lines.push_back(kept_line);
    }
    // The line that was there plus three records. If the file had been emptied, "kept" would be
    // gone; if writing had begun at its start, "kept" would be overwritten.
    ASSERT_EQ(kept_lines.size(), 4u);
    EXPECT_EQ(kept_lines[0], "kept");
    EXPECT_EQ(nlohmann::json::parse(kept_lines[3])["chip_id"], "c3");
}

TEST_P(KvatLog, NamesWhatItCannotAnswer) {
    kvat_test::TempFolder folder;
    const std::string missing = folder.file("none.db");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    };
    // The two bad days differ in kind: "2026-5-1" does not have the form asked for, while
    // "2026-02-30" has it but is not in the calendar.
    const Case cases[] = {
        {{"chip", "c9"}, "nothing is recorded for chip id c9"},
        {{"yield", "--since", "2026-5-1"}, "is not a day as YYYY-MM-DD"},
        {{"failures", "--until", "2026-02-30"}, "'2026-02-30' is not a day"},
        {{"--json", "export"}, "--json does not apply"},
        // Empty, each would be taken for one not given: every board, or standard output.
        {{"chip", ""}, "CHIP_ID: may not be empty"},
        {{"yield", "--station", ""}, "--station: may not be empty"},
        {{"export", "-o", ""}, "--output: may not be empty"},
    };
    for (const Case &c : cases) {
        const auto run = log(c.args);
        EXPECT_EQ(run.exit_code, 2) << c.message;
        EXPECT_THAT(run.err, HasSubstr(c.message));
    }
    // Only with SQLite is the location a file that an export could be written over.
    if (GetParam() == kvat_test::Backend::sqlite) {
        // Exported over itself, the database would be gone.
        const auto over = log({"export", "-o", fixture_.path()});
        EXPECT_EQ(over.exit_code, 2);
        EXPECT_THAT(over.err, HasSubstr("is the database it exports"));
        EXPECT_EQ(log({"yield"}).exit_code, 0) << "the records are still there";
    }
    // The folder "no" does not exist, so the export cannot create its file there.
    const auto failed = log({"export", "-o", folder.file("no/boards.csv")});
    EXPECT_EQ(failed.exit_code, 2);
    EXPECT_THAT(failed.err, HasSubstr("boards.csv: cannot create a file beside it"));
    const auto none = kvat_test::run_kvat({"log", "--db", missing, "yield"});
    EXPECT_EQ(none.exit_code, 2);
    EXPECT_THAT(none.err, HasSubstr("no traceability database at " + missing));
    // Asking a database that is not there must not leave an empty one behind, which the next query
    // would then find and answer from.
    EXPECT_FALSE(std::filesystem::exists(missing));
    const auto unset = kvat_test::run_kvat({"log", "--db", "", "yield"});
    EXPECT_EQ(unset.exit_code, 2);
    EXPECT_THAT(unset.err, HasSubstr("--db: may not be empty"));
}

// A password given in the URI is warned of and never printed, also when the server is not there.
TEST(KvatLogServer, APasswordInTheUriIsWarnedOfAndMasked) {
    // A host that begins with a slash is a folder of Unix sockets to libpq, so the connection
    // fails at once and without a network.
    const auto run = kvat_test::run_kvat(
        {"log", "--db", "postgresql://kvat:s3cret@/kvat?host=/nonexistent&connect_timeout=1",
         "yield"});
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_THAT(run.err, HasSubstr("warning: the password in postgresql://kvat:***@/kvat"));
    EXPECT_THAT(run.err, HasSubstr("PGPASSFILE"));
    EXPECT_THAT(run.err, HasSubstr("cannot connect to the database postgresql://kvat:***@"));
    // Both streams are searched together, so the password may appear neither in the warning, nor
    // in the error, nor in the output.
    EXPECT_THAT(run.err + run.out, testing::Not(HasSubstr("s3cret")));
}

} // namespace
