/*
 * Loads recipes from a temporary folder and checks what comes out: the fields and plan of a good
 * recipe, and the line, field and message of the problems in a bad one. The fixture writes the
 * data files, builds recipe text around them and passes it to load_recipe, and problems() turns a
 * thrown RecipeError into a list the tests search. The hashes in the text are taken while it is
 * being built, so it matters whether a test changes a data file before or after that. The last
 * test needs no fixture and loads the example recipe.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "../cli/temp_folder.hpp"
#include "image.hpp"
#include "job_check.hpp"
#include "plan.hpp"
#include "recipe.hpp"
#include "serial_number.hpp"
#include "sha256.hpp"

namespace {

using namespace kvat::recipe;

// Hashes the text in memory, to compare with the hash the loader reports for the recipe file.
std::string sha_of(const std::string &text) {
    return sha256_hex({reinterpret_cast<const uint8_t *>(text.data()), text.size()});
}

// A folder with a recipe and its files: a raw binary at 0x08000000 (256 bytes), an Intel HEX
// image at 0x08001000 (32 bytes) and a list of MAC addresses.
class RecipeFolder : public ::testing::Test {
protected:
    // The two images occupy 0x08000000..0x080000FF and 0x08001000..0x0800101F. The overlap and
    // erase cases are built around these ranges, so a change of size or address here changes what
    // they test.
    void SetUp() override {
        folder_.write("app.bin", std::string(256, '\x5A'));
        kvat::Segment segment{0x08001000, std::vector<uint8_t>(32, 0xA5)};
        folder_.write("boot.hex", kvat::format_ihex({segment}));
        // The blank line, the leading and trailing spaces and the CR are deliberate: the list must
        // still give exactly two values.
        folder_.write("macs.txt", "00:1A:2B:00:00:01\n\n  00:1A:2B:00:00:02  \r\n");
    }

    // The header: 14 lines, so that the first line of steps is line 15.
    std::string header() const {
        return "[job]\n"
               "name = \"board\"\n"
               "baud = 921600\n"
               "[target]\n"
               "flash = { address = 0x08000000, size = 0x20000 }\n"
               "[files.app]\n"
               "path = \"app.bin\"\n"
               "address = 0x08000000\n"
               "sha256 = \"" +
               file_sha("app.bin") +
               "\"\n"
               "[files.boot]\n"
               "path = \"boot.hex\"\n"
               "sha256 = \"" +
               file_sha("boot.hex") +
               "\"\n"
               "[files.macs]\n"
               "path = \"macs.txt\"\n";
    }
    // The last file's hash and the steps that use the files: step[1] to step[4]. A case's own
    // steps follow from step[5], their lines counted from first_line().
    std::string standard(const std::string &steps) const {
        // The text from header() ends inside [files.macs], so the hash has to come first here,
        // before a [[step]] opens another table. Connect comes before the writes because a step
        // that touches memory is refused without it.
        return header() + "sha256 = \"" + file_sha("macs.txt") +
               "\"\n"
               "[[step]]\n"
               "do = \"connect\"\n"
               "[[step]]\n"
               "do = \"write\"\n"
               "image = \"app\"\n"
               "[[step]]\n"
               "do = \"write\"\n"
               "image = \"boot\"\n" +
               macs_step() + steps;
    }
    // Counts the lines of the text before a case's steps instead of fixing the number, so the
    // standard steps can change freely. As it stands there are 30 lines, which makes this 31.
    uint32_t first_line() const {
        const std::string text = standard("");
        return static_cast<uint32_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    }
    // Takes the six bytes 0x0801F000..0x0801F005, clear of both images. Being step[4], it is the
    // step that the cases about overlapping serial numbers and a shared list run into.
    static std::string macs_step() {
        return "[[step]]\ndo = \"serial\"\naddress = 0x0801F000\nwidth = 6\nformat = \"hex\"\n"
               "list = \"macs\"\non_failure = \"return\"\n";
    }

    // Reads the file anew on each call, so the result follows what a test has written since SetUp.
    std::string file_sha(const std::string &name) const {
        return sha256_hex(kvat::read_file(folder_.file(name)));
    }
    // Writes the text beside the data files that its relative paths name, then loads it with the
    // program's own checks. Each call overwrites the same line.toml, which is also the file name
    // expected in the problems.
    Recipe load(const std::string &text) const {
        folder_.write("line.toml", text);
        return load_recipe(folder_.file("line.toml"), kvat::recipe_checks());
    }
    // Returns what the loader complained about. Only RecipeError is caught; another exception
    // leaves this method and fails the test.
    std::vector<Problem> problems(const std::string &text) const {
        try {
            load(text);
        } catch (const RecipeError &e) {
            return e.problems();
        }
        // A recipe that loads is a failure here, but the empty list lets a loop over cases go on
        // to the next one.
        ADD_FAILURE() << "the recipe was taken:\n" << text;
        return {};
    }

    // gtest makes a new fixture for each test and SetUp writes the files again, so a test may
    // overwrite them without affecting the next.
    kvat_test::TempFolder folder_;
};

// Three steps follow the four standard ones, so recipe.steps[4] to recipe.steps[6] are the ones
// written here. Between them they use a counter, a configuration and a timeout with a fraction.
TEST_F(RecipeFolder, TakesAGoodRecipe) {
    const std::string text =
        standard("[[step]]\ndo = \"serial\"\naddress = 0x0801F010\nwidth = 12\nformat = \"text\"\n"
                 "template = \"KV-{seq:06}\"\nstart = 100\nincrement = 10\non_failure = \"void\"\n"
                 "known_board = \"new\"\n"
                 "[[step]]\ndo = \"config\"\nset = { buzzer = 1, vendor = \"ACME\" }\n"
                 "[[step]]\ndo = \"offline\"\ntimeout = 1.5\n");
    const Recipe recipe = load(text);
    EXPECT_EQ(recipe.name, "board");
    EXPECT_EQ(recipe.baud, 921600u);
    EXPECT_EQ(recipe.sha256, sha_of(text));
    ASSERT_EQ(recipe.steps.size(), 7u);
    // The connect step gives no timeout, so this is the default, in milliseconds.
    EXPECT_EQ(recipe.steps[0].timeout_ms, 10000u);
    // The write step names neither key: erasing and verifying are on unless the recipe turns them
    // off.
    EXPECT_TRUE(recipe.steps[1].erase && recipe.steps[1].verify);
    // The recipe gives no address for boot. Both the address and the length come from the records
    // of the Intel HEX file.
    EXPECT_EQ(recipe.file("boot").ranges.front().address, 0x08001000u);
    EXPECT_EQ(recipe.file("boot").ranges.front().length, 32u);
    EXPECT_TRUE(recipe.file("boot").ihex);
    EXPECT_FALSE(recipe.file("app").ihex);

    const SerialStep &macs = recipe.steps[3].serial;
    EXPECT_EQ(macs.source, SerialSource::List);
    EXPECT_EQ(macs.failed, FailedNumber::Return);
    // The list step leaves out known_board, so a board seen before keeps its number by default.
    // The counter below says "new" and gets the opposite.
    EXPECT_TRUE(macs.same_number_for_known_board);
    ASSERT_EQ(macs.values.size(), 2u);
    // The second value was written with spaces around it and a CR after it. Neither may end up in
    // the bytes.
    EXPECT_EQ(macs.values[1], (std::vector<uint8_t>{0x00, 0x1A, 0x2B, 0x00, 0x00, 0x02}));

    const SerialStep &counter = recipe.steps[4].serial;
    EXPECT_EQ(counter.format, SerialFormat::Text);
    EXPECT_EQ(counter.start, 100u);
    // The recipe's increment key lands in the field called step, which has nothing to do with the
    // recipe's steps.
    EXPECT_EQ(counter.step, 10u);
    EXPECT_EQ(counter.last, 999999999u); // "KV-" leaves 9 digits of 12 bytes
    EXPECT_FALSE(counter.same_number_for_known_board);
    EXPECT_EQ(counter.failed, FailedNumber::Void);

    ASSERT_EQ(recipe.steps[5].config.size(), 2u);
    EXPECT_EQ(recipe.steps[5].config[0].field, "buzzer");
    // Configuration values are kept as text, even where the recipe has an integer: buzzer = 1
    // becomes "1".
    EXPECT_EQ(recipe.steps[5].config[0].value, "1");
    // The recipe gives seconds and the step holds milliseconds, so 1.5 becomes 1500.
    EXPECT_EQ(recipe.steps[6].timeout_ms, 1500u);

    const auto plan = plan_json(recipe);
    // For a list the plan shows how many values it holds; for a counter it shows the template as
    // written, not a finished number.
    EXPECT_EQ(plan["steps"][3]["count"], 2);
    EXPECT_EQ(plan["steps"][4]["template"], "KV-{seq:06}");
}

// Appends each case's steps to a recipe that is otherwise good, so the expected problem comes from
// the case itself.
TEST_F(RecipeFolder, NamesTheLineAndFieldOfEachMistake) {
    const std::string serial = "[[step]]\ndo = \"serial\"\naddress = ";
    const struct {
        const char *name;
        // The addresses sit just over a limit. A serial number of 4 bytes at 0x0801F004 shares its
        // first two bytes with the list step's 0x0801F000..0x0801F005, and one at 0x0801FFFE runs
        // two bytes past the flash.
        std::string steps; // after the standard ones
        uint32_t line;     // 1: the first line of steps
        // Steps and ranges count from 1 in field names, so step[5] is recipe.steps[4]. A bare
        // step[5] means the step as a whole.
        std::string field;
        // Only a part of the expected message, so its other wording can change without breaking
        // the case.
        std::string message;
    } cases[] = {
        {"misspelt key", "[[step]]\ndo = \"verify\"\nimgae = \"app\"\n", 1, "step[5].image",
         "missing"},
        {"misspelt key itself", "[[step]]\ndo = \"verify\"\nimgae = \"app\"\n", 3, "step[5].imgae",
         "unknown key"},
        {"unknown step", "[[step]]\ndo = \"flash\"\n", 2, "step[5].do", "is none of"},
        {"no such image", "[[step]]\ndo = \"verify\"\nimage = \"ap\"\n", 3, "step[5].image",
         "no file \"ap\""},
        {"erase outside flash",
         "[[step]]\ndo = \"erase\"\nranges = [{ address = 0x0801F800, length = 0x1000 }]\n", 1,
         "step[5]", "0x0801F800..0x080207FF is not inside the flash"},
        {"range past 4 GiB",
         "[[step]]\ndo = \"erase\"\nranges = [{ address = 0xFFFFFFFF, length = 2 }]\n", 3,
         "step[5].ranges[1].length", "past the 32-bit address space"},
        {"zero length",
         "[[step]]\ndo = \"erase\"\nranges = [{ address = 0x08010000, length = 0 }]\n", 3,
         "step[5].ranges[1].length", "outside 1.."},
        {"erases a written image",
         "[[step]]\ndo = \"erase\"\nranges = [{ address = 0x08000000, length = 0x800 }]\n", 1,
         "step[5]", "erases image \"app\" written by step[2]"},
        {"erase ranges overlap",
         "[[step]]\ndo = \"erase\"\nranges = [{ address = 0x08010000, length = 0x800 },"
         " { address = 0x08010400, length = 0x800 }]\n",
         1, "step[5]", "ranges[2] overlaps ranges[1]"},
        {"overlapping writes", "[[step]]\ndo = \"write\"\nimage = \"app\"\n", 1, "step[5]",
         "overlaps image \"app\" written by step[2]"},
        {"serial over an image",
         serial + "0x08000010\nwidth = 4\nformat = \"le\"\nstart = 1\non_failure = \"void\"\n", 1,
         "step[5]", "set overlap = true"},
        {"two serials at one place",
         serial + "0x0801F004\nwidth = 4\nformat = \"be\"\nstart = 1\non_failure = \"void\"\n", 1,
         "step[5]", "overlaps the serial number written by step[4]"},
        {"verify over a serial",
         serial + "0x08000010\nwidth = 4\nformat = \"le\"\nstart = 1\non_failure = \"void\"\n"
                  "overlap = true\n[[step]]\ndo = \"verify\"\nimage = \"app\"\n",
         9, "step[6]", "would compare the serial number written by step[5]"},
        {"serial outside flash",
         serial + "0x0801FFFE\nwidth = 4\nformat = \"le\"\nstart = 1\non_failure = \"void\"\n", 1,
         "step[5]", "is not inside the flash"},
        {"binary counter too wide",
         serial + "0x08010000\nwidth = 9\nformat = \"le\"\nstart = 1\non_failure = \"void\"\n", 4,
         "step[5].width", "at most 8 bytes"},
        {"start above the width",
         serial + "0x08010000\nwidth = 1\nformat = \"le\"\nstart = 256\non_failure = \"void\"\n", 6,
         "step[5].start", "outside 0..255"},
        {"last below start",
         serial + "0x08010000\nwidth = 1\nformat = \"le\"\nstart = 5\nlast = 4\n"
                  "on_failure = \"void\"\n",
         7, "step[5].last", "below start"},
        {"text too long",
         serial + "0x08010000\nwidth = 4\nformat = \"text\"\ntemplate = \"KV-{seq:03}\"\n"
                  "start = 1\non_failure = \"void\"\n",
         6, "step[5].template", "at least 6 bytes; width is 4"},
        {"template field",
         serial + "0x08010000\nwidth = 8\nformat = \"text\"\ntemplate = \"{sn}\"\nstart = 1\n"
                  "on_failure = \"void\"\n",
         6, "step[5].template", "'{sn}' is no field"},
        {"template on binary",
         serial + "0x08010000\nwidth = 4\nformat = \"le\"\ntemplate = \"{seq}\"\nstart = 1\n"
                  "on_failure = \"void\"\n",
         6, "step[5].template", "only a counter of format \"text\""},
        {"failed number unsaid", serial + "0x08010000\nwidth = 4\nformat = \"le\"\nstart = 1\n", 1,
         "step[5].on_failure", "missing"},
        {"counter keys on a list",
         serial + "0x08010000\nwidth = 6\nformat = \"hex\"\nlist = \"macs\"\nstart = 3\n"
                  "on_failure = \"void\"\n",
         7, "step[5].start", "takes its values from the list file"},
        {"one list for two steps",
         serial + "0x08010000\nwidth = 6\nformat = \"hex\"\nlist = \"macs\"\n"
                  "on_failure = \"void\"\n",
         1, "step[5]", "list \"macs\" feeds step[4] already"},
        {"unknown configuration field", "[[step]]\ndo = \"config\"\nset = { buzer = 1 }\n", 3,
         "step[5].set.buzer", "unknown configuration field 'buzer'"},
        {"configuration value too big", "[[step]]\ndo = \"config\"\nset = { buzzer = 300 }\n", 3,
         "step[5].set.buzzer", "'300' is above 255"},
        {"option bytes both ways",
         "[[step]]\ndo = \"option-bytes\"\nexpect = \"aa\"\nwrite = \"user\"\n", 2, "step[5].do",
         "either expect"},
        {"option bytes not hex", "[[step]]\ndo = \"option-bytes\"\nexpect = \"a\"\n", 3,
         "step[5].expect", "pairs of hex digits"},
        {"increment of 0",
         serial + "0x08010000\nwidth = 2\nformat = \"le\"\nstart = 1\nincrement = 0\n"
                  "on_failure = \"void\"\n",
         7, "step[5].increment", "0 is below 1"},
        {"timeout", "[[step]]\ndo = \"offline\"\ntimeout = -1\n", 3, "step[5].timeout", "above 0"},
        {"wrong type", "[[step]]\ndo = \"write\"\nimage = \"boot\"\nverify = \"yes\"\n", 4,
         "step[5].verify", "expected true or false, found text"},
        {"project name",
         "[[step]]\ndo = \"project\"\nfile = \"macs\"\nname = \"" + std::string(17, 'p') + "\"\n",
         4, "step[5].name", "longer than 16 bytes"},
        {"project from an image's file", "[[step]]\ndo = \"project\"\nfile = \"app\"\n", 6,
         "files.app", "only an image takes one"},
        {"project from Intel HEX", "[[step]]\ndo = \"project\"\nfile = \"boot\"\n", 3,
         "step[5].file", "is Intel HEX"},
        {"unknown table", "[stations]\nname = \"a\"\n", 1, "stations", "unknown key"},
    };
    // Taken once before the loop, because it builds the whole standard text and hashes the three
    // files.
    const uint32_t first = first_line();
    for (const auto &c : cases) {
        const std::vector<Problem> found = problems(standard(c.steps));
        // Lines before the case's steps are the header's.
        const uint32_t line = c.field.starts_with("files.") ? c.line : first + c.line - 1;
        // One mistake can give several problems: the misspelt "imgae" is both an unknown key and a
        // missing image, and the first two cases look for one each. So a match anywhere in the
        // list is enough, but line, field, message and file must agree in the same problem.
        const bool seen = std::any_of(found.begin(), found.end(), [&](const Problem &p) {
            return p.where.line == line && p.where.field == c.field &&
                   p.message.find(c.message) != std::string::npos &&
                   p.file == folder_.file("line.toml");
        });
        // Collects what was found, so that a failing case shows the actual lines and messages
        // beside the expected ones.
        std::string all;
        for (const Problem &p : found) {
            all += "  " + p.text() + "\n";
        }
        EXPECT_TRUE(seen) << c.name << ": expected line " << line << ", " << c.field << ": "
                          << c.message << "; found\n"
                          << all;
    }
}

// Problems of the recipe as a whole, with the recipe's own layout.
TEST_F(RecipeFolder, NamesTheLineOfProblemsOutsideTheSteps) {
    // Each case is a complete recipe, because these mistakes lie in the parts that the standard
    // text always gets right.
    const struct {
        const char *name;
        // The raw binary at 0xFFFFFF01 is too long by a single byte: 256 bytes from there end at
        // 0x100000000, while from 0xFFFFFF00 they would end exactly at 0xFFFFFFFF.
        std::string text;
        // Counted from the top of the case's own text, so nothing is added to it as in the test
        // above.
        uint32_t line;
        std::string field;
        std::string message;
    } cases[] = {
        {"syntax", "[job]\nname = \"a\nbaud = 1\n", 2, "", ""},
        {"no job", "[[step]]\ndo = \"firmware\"\n", 1, "job", "missing"},
        {"empty name", "[job]\nname = \"\"\nbaud = 9600\n[[step]]\ndo = \"firmware\"\n", 2,
         "job.name", "must not be empty"},
        {"baud type", "[job]\nname = \"a\"\nbaud = \"fast\"\n[[step]]\ndo = \"firmware\"\n", 3,
         "job.baud", "expected an integer, found text"},
        {"baud range", "[job]\nname = \"a\"\nbaud = 0\n[[step]]\ndo = \"firmware\"\n", 3,
         "job.baud", "outside 1..4000000"},
        {"no steps", "step = []\n[job]\nname = \"a\"\nbaud = 9600\n", 1, "step",
         "the recipe has no steps"},
        {"memory step unconnected",
         "[job]\nname = \"a\"\nbaud = 9600\n[target]\nflash = { address = 0, size = 0x100 }\n"
         "[[step]]\ndo = \"erase\"\nranges = [{ address = 0, length = 0x100 }]\n",
         6, "step[1]", "needs the target connected"},
        {"no flash",
         "[job]\nname = \"a\"\nbaud = 9600\n[[step]]\ndo = \"connect\"\n"
         "[[step]]\ndo = \"erase\"\nranges = [{ address = 0, length = 0x100 }]\n",
         6, "step[2]", "needs [target] flash"},
        {"flash misspelt",
         "[job]\nname = \"a\"\nbaud = 9600\n[target]\nflash = { address = 0, lenght = 0x100 }\n"
         "[[step]]\ndo = \"firmware\"\n",
         5, "target.flash.lenght", "unknown key"},
        {"unused file",
         "[job]\nname = \"a\"\nbaud = 9600\n[files.spare]\npath = \"app.bin\"\nsha256 = \"" +
             file_sha("app.bin") + "\"\n[[step]]\ndo = \"firmware\"\n",
         4, "files.spare", "no step uses this file"},
        {"missing file",
         "[job]\nname = \"a\"\nbaud = 9600\n[files.app]\npath = \"gone.bin\"\naddress = 0\n"
         "sha256 = \"" +
             std::string(64, '0') + "\"\n[[step]]\ndo = \"firmware\"\n",
         5, "files.app.path", "gone.bin: no such file"},
        {"empty path",
         "[job]\nname = \"a\"\nbaud = 9600\n[target]\nflash = { address = 0, size = 0x100 }\n"
         "[files.app]\npath = \"\"\naddress = 0\nsha256 = \"" +
             std::string(64, '0') +
             "\"\n[[step]]\ndo = \"connect\"\n[[step]]\ndo = \"verify\"\nimage = \"app\"\n",
         7, "files.app.path", "must not be empty"},
        {"raw binary past 4 GiB",
         "[job]\nname = \"a\"\nbaud = 9600\n[target]\nflash = { address = 0, size = 0x100 }\n"
         "[files.app]\npath = \"app.bin\"\naddress = 0xFFFFFF01\nsha256 = \"" +
             file_sha("app.bin") +
             "\"\n[[step]]\ndo = \"connect\"\n[[step]]\ndo = \"verify\"\n"
             "image = \"app\"\n",
         7, "files.app.path", "256 bytes at this address run past the 4 GiB address space"},
        {"bad hash",
         "[job]\nname = \"a\"\nbaud = 9600\n[files.app]\npath = \"app.bin\"\naddress = 0\n"
         "sha256 = \"abc\"\n[[step]]\ndo = \"firmware\"\n",
         7, "files.app.sha256", "expected 64 hex digits"},
        {"raw binary without address",
         "[job]\nname = \"a\"\nbaud = 9600\n[target]\nflash = { address = 0, size = 0x1000 }\n"
         "[files.app]\npath = \"app.bin\"\nsha256 = \"" +
             file_sha("app.bin") +
             "\"\n[[step]]\ndo = \"connect\"\n[[step]]\ndo = \"write\"\nimage = \"app\"\n",
         6, "files.app", "a raw binary needs to be told where it goes"},
    };
    for (const auto &c : cases) {
        const std::vector<Problem> found = problems(c.text);
        // Other problems may stand beside the expected one, so the whole list is searched here
        // too.
        const bool seen = std::any_of(found.begin(), found.end(), [&](const Problem &p) {
            return p.where.line == c.line && p.where.field == c.field &&
                   p.message.find(c.message) != std::string::npos;
        });
        std::string all;
        for (const Problem &p : found) {
            all += "  " + p.text() + "\n";
        }
        EXPECT_TRUE(seen) << c.name << ": expected line " << c.line << ", " << c.field << ": "
                          << c.message << "; found\n"
                          << all;
    }
}

// The text is built before the file changes and so keeps the old hash.
TEST_F(RecipeFolder, RefusesAFileThatChangedSinceItWasPinned) {
    const std::string text = standard("");
    // Shows that the recipe is good beforehand, so the refusal below can only come from the
    // changed file.
    EXPECT_NO_THROW(load(text));
    // Changes just the last byte and keeps the size at 256, so only the hash can tell the two
    // contents apart.
    folder_.write("app.bin", std::string(255, '\x5A') + "\x5B");
    const std::vector<Problem> found = problems(text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].where.field, "files.app.sha256");
    // The sha256 line of [files.app] in header().
    EXPECT_EQ(found[0].where.line, 9u);
    EXPECT_NE(found[0].message.find("the file changed since the recipe pinned it"),
              std::string::npos);
    // file_sha() reads the changed file here, so the message has to give the new hash, not only
    // the pinned one.
    EXPECT_NE(found[0].message.find(file_sha("app.bin")), std::string::npos);
}

// The list is replaced before standard() runs, so its hash matches and only the contents are at
// fault.
TEST_F(RecipeFolder, ListFileProblemsNameItsLine) {
    folder_.write("macs.txt", "00:1A:2B:00:00:01\n00:1A:2B:00:00\n\n00-1a-2b-00-00-01\n");
    const std::vector<Problem> in_list = problems(standard(""));
    ASSERT_EQ(in_list.size(), 2u);
    EXPECT_EQ(in_list[0].file, folder_.file("macs.txt"));
    EXPECT_EQ(in_list[0].where.line, 2u);
    EXPECT_NE(in_list[0].message.find("5 bytes; width is 6"), std::string::npos);
    EXPECT_EQ(in_list[1].where.line, 4u);
    EXPECT_NE(in_list[1].message.find("comes twice"), std::string::npos);
}

// Uses the same checks as the fixture but reads the example where it lies, so an edit to that
// recipe that breaks a rule fails here.
TEST(RecipeExample, TheDocumentedRecipeIsValid) {
    const Recipe recipe = load_recipe(KVAT_EXAMPLE_RECIPE, kvat::recipe_checks());
    EXPECT_EQ(recipe.name, "KV-200 controller");
    EXPECT_EQ(recipe.steps.size(), 8u);
    const std::string plan = plan_text(recipe);
    // The plan keeps the placeholders as they are, since no number has been given out when it is
    // printed.
    EXPECT_NE(plan.find("KV200-{yy}{ww}-{seq:06}"), std::string::npos);
}

} // namespace
