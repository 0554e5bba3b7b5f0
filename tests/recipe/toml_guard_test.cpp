#include <gtest/gtest.h>

#include <string>

#include "job_check.hpp"
#include "recipe.hpp"
#include "toml_guard.hpp"

namespace {

using namespace kvat::recipe;

// The parser is never shown a non-ASCII character where it would ask whether it is a blank:
// such a character is refused with its place, and taken inside strings and comments.
TEST(RecipeText, NonAsciiOnlyInsideStringsAndComments) {
    const Checks checks = kvat::recipe_checks();
    const struct {
        std::string text;
        uint32_t line; // 0: taken
        uint32_t column;
    } cases[] = {
        {"[job]\nname = \"K\u00fchlbox \\\" \u00e9\" # caf\u00e9\nbaud = 9600\n", 0, 0},
        {"[job]\nname = 'Gr\u00fc\u00dfe'\nbaud = 9600\n", 0, 0},
        {"[job]\nname = \"\"\"a\n\u00e9\"\"\"\"\nbaud = 9600\n", 0, 0},
        {"[job]\nname = '''\u00e9'''''\nbaud = 9600\n", 0, 0},
        {"[job]\nname = \"a\"\nbaud = 9600\ngr\u00f6\u00dfe = 1\n", 4, 3},
        {"[job]\nname = \"\u00e9\" \u00e9\nbaud = 9600\n", 2, 12},
        {"[job]\nname = \"a\"\nbaud = [1,\n\u00e9]\n", 4, 1},
        {"[job]\nname = \"\"\"a \\\n   \u00e9\"\"\"\nbaud = 9600\n", 3, 4},
        {"[job]\nname = \"\"\"x\n\\  \u00f2\"\"\"\nbaud = 9600\n", 3, 4},
        {"[job]\nname = \"\"\"x\\\u00f2\"\"\"\nbaud = 9600\n", 2, 13},
        {"[job]\nname = 0\"\u00e9\"\nbaud = 9600\n", 2, 10},
        {"[job]\nname = 1.\"\u00e9\"\nbaud = 9600\n", 2, 11},
        {"\xef\xb3\xbfm1,", 1, 1},
    };
    for (const auto &c : cases) {
        const std::string text = c.text + "[[step]]\ndo = \"firmware\"\n";
        const std::span bytes(reinterpret_cast<const uint8_t *>(text.data()), text.size());
        try {
            parse_recipe(bytes, "t.toml", "", checks);
            EXPECT_EQ(c.line, 0u) << "taken: " << c.text;
        } catch (const RecipeError &e) {
            ASSERT_EQ(e.problems().size(), 1u) << e.what();
            const Problem &problem = e.problems()[0];
            EXPECT_EQ(problem.where.line, c.line) << c.text << ": " << e.what();
            EXPECT_EQ(problem.where.column, c.column) << c.text << ": " << e.what();
            EXPECT_TRUE(c.line == 0 ||
                        problem.message.find("other than ASCII") != std::string::npos)
                << e.what();
        }
    }
}

// Whether a quote opens a string depends on where it stands: where a key or a value may begin, or
// inside a bare value, where the parser reads on through what follows.
TEST(RecipeText, QuotesOpenStringsOnlyWhereKeysOrValuesBegin) {
    const struct {
        std::string text;
        uint32_t line; // 0: no unsafe character
        uint32_t column;
    } cases[] = {
        {"a = [\"\u00e9\", {x.\"\u00e9\" = \"\u00e9\", y = ['\u00e9']},\n\"\u00e9\"]\n", 0, 0},
        {"[\"\u00e9\".'\u00e9']\n\"\u00e9\" = \"\"\"\u00e9\"\"\"\n", 0, 0},
        {"a = {x = 1}\"\u00e9\"\n", 1, 13},
        {"a = [1]\n\"\u00e9\" = 1.\"\u00e9\"\n", 2, 10},
        {"a = 1 # \"\n\"\u00e9\" = 2\n", 0, 0},
        {"a = 0'+'='\u00e9'\n", 1, 11},
        {"a = [[+['.\"\u00e9\"]]\n", 1, 12},
    };
    for (const auto &c : cases) {
        const std::optional<Where> where = unsafe_character(c.text);
        EXPECT_EQ(where ? where->line : 0u, c.line) << c.text;
        EXPECT_EQ(where ? where->column : 0u, c.column) << c.text;
    }
}

} // namespace
