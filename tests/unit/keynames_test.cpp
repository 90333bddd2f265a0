// Where the command table puts key names, which commands are asked about
// before they run, and how tall a reply is on the screen.
#include "cli/keynames.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/confirm.h"
#include "cli/pager.h"

namespace {

// Each case pairs a synopsis with the expected cliArgumentIsKey answer for argument indexes 0 up
// to the vector's length; later indexes are not checked. For example, "key value [key value ...]"
// alternates, so index 4 is a key again.
TEST(KeyPositions, FollowTheSynopsis) {
    struct Case {
        const char *params;
        // Element i says whether argument i counts as a key name.
        std::vector<bool> keys; // for arguments 0, 1, 2, ...
    } cases[] = {
        {"key", {true, false}},
        {"key value [EX seconds|PX milliseconds]", {true, false, false, false}},
        {"key [key ...]", {true, true, true, true}},
        {"key [key ...] timeout", {true, true, true}}, // the last one cannot be told apart
        {"key value [key value ...]", {true, false, true, false, true}},
        {"operation destkey key [key ...]", {false, true, true, true}},
        {"key newkey", {true, true, false}},
        {"destkey sourcekey [sourcekey ...]", {true, true, true}},
        {"source destination LEFT|RIGHT LEFT|RIGHT", {true, true, false, false}},
        {"destination numkeys key [key ...] [WEIGHTS weight [weight ...]]",
         {true, false, true, true}},
        {"host port key|\"\" destination-db timeout", {false, false, true, false, false}},
        {"key subkey delay [unit]", {true, false, false, false}},
        // Past an optional part that does not repeat, nothing is known.
        {"key [NX|XX] [CH] longitude latitude member", {true, false, false, false}},
        {"script numkeys key [key ...] arg [arg ...]", {false, false, true, true}},
        {"[message]", {false}},
        {"pattern", {false}},
        {"-", {false}},
    };
    // The size_t index is cast to int because that is the type cliArgumentIsKey takes for the
    // position.
    for (const Case &c : cases)
        for (size_t i = 0; i < c.keys.size(); i++)
            EXPECT_EQ(cliArgumentIsKey(c.params, static_cast<int>(i)), c.keys[i])
                << c.params << " argument " << i;
}

// Builds an argc/argv pair of hisds strings from the words. It copies the result into a
// std::string before the argument strings are freed.
std::string confirmName(std::vector<std::string> words) {
    std::vector<hisds> argv;
    for (const std::string &w : words)
        argv.push_back(hi_sdsnewlen(w.data(), w.size()));
    std::string name = cliConfirmName(static_cast<int>(argv.size()), argv.data());
    for (hisds s : argv)
        hi_sdsfree(s);
    return name;
}

// An empty expected name means the command is not asked about. The answer can depend on the second
// word: "config get" gives "" while "config set" gives "CONFIG SET". Mixed-case input such as
// "FlushDB" comes back upper case.
TEST(Confirmation, NamesTheCommandsAskedAbout) {
    struct Case {
        std::vector<std::string> words;
        std::string name;
    } cases[] = {
        {{"flushall"}, "FLUSHALL"},
        {{"FlushDB", "async"}, "FLUSHDB"},
        {{"debug", "sleep", "0"}, "DEBUG"},
        {{"config", "set", "maxmemory", "1"}, "CONFIG SET"},
        {{"CONFIG", "rewrite"}, "CONFIG REWRITE"},
        {{"config", "resetstat"}, "CONFIG RESETSTAT"},
        {{"script", "flush"}, "SCRIPT FLUSH"},
        {{"cluster", "forget", "id"}, "CLUSTER FORGET"},
        {{"slaveof", "no", "one"}, "SLAVEOF"},
        {{"config", "get", "maxmemory"}, ""},
        {{"config"}, ""},
        {{"script", "load", "x"}, ""},
        {{"cluster", "nodes"}, ""},
        {{"get", "flushall"}, ""},
    };
    // Every case has at least one word, so words[0] is always there for the failure message.
    for (const Case &c : cases)
        EXPECT_EQ(confirmName(c.words), c.name) << c.words[0];
}

// A line of exactly cols characters takes one row and 81 take two. A final newline adds no empty
// row ("a\nb\n" is 2), but an empty line in between does ("a\n\nb" is 3).
TEST(PagerRows, CountWrappedLinesAndCharactersNotBytes) {
    struct Case {
        std::string text;
        // cols is the screen width; rows is the expected count of screen lines.
        size_t cols, rows;
    } cases[] = {
        {"", 80, 0},
        {"a\nb\n", 80, 2},
        {"a\n\nb", 80, 3},
        {std::string(80, 'x') + "\n", 80, 1},
        {std::string(81, 'x') + "\n", 80, 2},
        {std::string(40, 'x'), 10, 4},
        {"\xc3\xa9\xc3\xa9\xc3\xa9\n", 3, 1}, // three characters in six bytes
    };
    // PrintToString shows control and non-ASCII bytes escaped when a case fails.
    for (const Case &c : cases)
        EXPECT_EQ(cliTextRows(c.text.data(), c.text.size(), c.cols), c.rows)
            << testing::PrintToString(c.text);
}

} // namespace
