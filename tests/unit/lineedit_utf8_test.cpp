// Character boundaries and display widths of the editor's UTF-8 text: whole
// characters move together, stray bytes count as one character each, and
// escape sequences take no columns.
#include "lineedit/utf8.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace lineedit::utf8;

TEST(LineeditUtf8, BoundariesWalkWholeCharacters) {
    struct Row {
        const char *what;
        std::string text;
        std::vector<size_t> stops; // every boundary from 0 to the end
    } rows[] = {
        {"ascii", "ab", {0, 1, 2}},
        {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", {0, 2, 5, 9}},
        {"stray byte", "a\xe9z", {0, 1, 2, 3}},
        {"lone continuation", "\x80\x80", {0, 1, 2}},
        {"cut-off sequence", "\xe2\x82", {0, 1, 2}},
        {"lead without continuation",
         "\xc3"
         "A",
         {0, 1, 2}},
        {"empty", "", {0}},
    };
    for (const Row &r : rows) {
        std::vector<size_t> forward{0};
        for (size_t p = 0; p < r.text.size();)
            forward.push_back(p = next(r.text, p));
        EXPECT_EQ(forward, r.stops) << r.what;
        std::vector<size_t> backward{r.text.size()};
        for (size_t p = r.text.size(); p > 0;)
            backward.insert(backward.begin(), p = prev(r.text, p));
        EXPECT_EQ(backward, r.stops) << r.what;
        EXPECT_EQ(count(r.text), r.stops.size() - 1) << r.what;
    }
    EXPECT_EQ(next("ab", 5), 2u);
    EXPECT_EQ(prev("ab", 0), 0u);
}

TEST(LineeditUtf8, Widths) {
    struct Row {
        std::string text;
        size_t cols;
    } rows[] = {
        {"abc", 3},
        {"\xc3\xa9", 1},                 // é
        {"e\xcc\x81", 1},                // e and a combining accent
        {"\xe4\xb8\xad\xe6\x96\x87", 4}, // two wide characters
        {"\xf0\x9f\x98\x80", 2},         // an emoji
        {"\x1b[1;31mred\x1b[0m", 3},     // colour codes take no columns
        {"\x1b[", 2},                    // an unfinished escape is text
        {"\xe9", 1},                     // a stray byte takes one column
    };
    for (const Row &r : rows)
        EXPECT_EQ(width(r.text), r.cols) << r.text;
}

TEST(LineeditUtf8, FitPrefixNeverSplitsACharacter) {
    const std::string wide = "a\xe4\xb8\xad"
                             "b"; // 1 + 2 + 1 columns
    EXPECT_EQ(fitPrefix(wide, 0), "");
    EXPECT_EQ(fitPrefix(wide, 1), "a");
    EXPECT_EQ(fitPrefix(wide, 2), "a"); // the wide character does not fit
    EXPECT_EQ(fitPrefix(wide, 3), "a\xe4\xb8\xad");
    EXPECT_EQ(fitPrefix(wide, 9), wide);
    EXPECT_EQ(fitPrefix("e\xcc\x81x", 1), "e\xcc\x81"); // the accent stays with its letter
}

} // namespace
