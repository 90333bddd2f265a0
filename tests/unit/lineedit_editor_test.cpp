/*
 * Drives LineEditor with raw key bytes and checks the resulting line, cursor, status and terminal
 * output: editing and movement keys, finishing keys, history recall, tab completion, hints,
 * reverse search, masked input and deferred redraws. run builds a fresh editor on an 80-column
 * screen, calls begin, then hands the keys to feedKeys, which feeds them one byte at a time.
 * Completion and hint callbacks are plain functions that read or count through file-level globals,
 * so tests reset those globals before relying on them.
 */
#include "lineedit/editor.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lineedit/history.h"

namespace {

using lineedit::EditorOptions;
using lineedit::EditStatus;
using lineedit::History;
using lineedit::LineEditor;

// Holds what one batch of keys leaves behind; output is every byte the editor wrote, not just the
// last frame.
struct Outcome {
    EditStatus status = EditStatus::Editing;
    std::string line;
    size_t cursor = 0;
    std::string output;
};

// Feeds the keys one byte at a time, stopping when the editor finishes. An
// Esc left waiting at the end is resolved as the Esc key.
Outcome feedKeys(LineEditor &ed, const std::string &keys) {
    Outcome o;
    for (char c : keys) {
        // feed appends to o.output and returns the status; stopping at the first finishing status
        // keeps later bytes, such as the trailing "zzz" in FinishingKeys, from reaching the
        // editor.
        o.status = ed.feed(static_cast<unsigned char>(c), o.output);
        if (o.status != EditStatus::Editing) break;
    }
    // A lone Esc at the end cannot be told apart from the start of a sequence until it times out,
    // so it is resolved here; the Esc cases in completion and search depend on this.
    if (ed.escapePending()) ed.escapeTimeout(o.output);
    o.line = ed.line();
    o.cursor = ed.cursor();
    return o;
}

// A new editor with the prompt "> " on an 80-column screen.
Outcome run(const std::string &keys, EditorOptions opts = {}, const History *history = nullptr) {
    LineEditor ed("> ", 80, opts, history);
    std::string first;
    // begin writes the first frame into its own string, which is put in front so output covers the
    // whole session.
    ed.begin(first);
    Outcome o = feedKeys(ed, keys);
    o.output = first + o.output;
    return o;
}

struct KeyCase {
    const char *name;
    std::string keys;
    std::string line;
    size_t cursor;
};

TEST(LineEditorKeys, EditTheLineAsExpected) {
    const std::string L = "\x1b[D", R = "\x1b[C";
    // Each case starts from an empty editor, and cursor is a byte offset: in the utf-8 case, Left
    // steps back over both bytes of the two-byte character, so "x" goes in at offset 1 and the
    // cursor ends at 2.
    const std::vector<KeyCase> cases = {
        {"typing", "abc", "abc", 3},
        {"left arrow then insert", "abc" + L + L + "X", "aXbc", 2},
        {"left arrow, application mode", "abc\x1bODX", "abXc", 3},
        {"right arrow stops at the end", "ab" + L + L + R + R + R + "c", "abc", 3},
        {"left arrow stops at the start", "ab" + L + L + L + "c", "cab", 1},
        {"ctrl-b and ctrl-f", "abc\x02\x02\x06Y", "abYc", 3},
        {"modified arrow moves like the arrow", "abc\x1b[1;5DX", "abXc", 3},
        {"ctrl-a and ctrl-e", "bc\001a\005d", "abcd", 4},
        {"home, CSI H", "bc\x1b[Ha", "abc", 1},
        {"home, SS3 H", "bc\x1bOHa", "abc", 1},
        {"home, 1~", "bc\x1b[1~a", "abc", 1},
        {"home, 7~", "bc\x1b[7~a", "abc", 1},
        {"end, CSI F", "ab\x01\x1b[Fc", "abc", 3},
        {"end, SS3 F", "ab\x01\x1bOFc", "abc", 3},
        {"end, 4~", "ab\x01\x1b[4~c", "abc", 3},
        {"end, 8~", "ab\x01\x1b[8~c", "abc", 3},
        {"backspace", "abc\x7f", "ab", 2},
        {"ctrl-h", "abc\x08\x08", "a", 1},
        {"backspace inside the line", "abc" + L + "\x7f", "ac", 1},
        {"backspace at the start does nothing", "ab\x01\x7f", "ab", 0},
        {"delete key", "abc\x01\x1b[3~", "bc", 0},
        {"delete key at the end does nothing", "abc\x1b[3~", "abc", 3},
        {"ctrl-d deletes under the cursor", "abc" + L + L + "\x04", "ac", 1},
        {"ctrl-d at the end of a line does nothing", "abc\x04", "abc", 3},
        {"ctrl-k kills to the end", "abcdef" + L + L + L + "\x0b", "abc", 3},
        {"ctrl-u clears the line", "abc" + L + "\x15", "", 0},
        {"ctrl-w deletes the word before", "foo bar\x17", "foo ", 4},
        {"ctrl-w skips blanks first", "foo bar  \x17", "foo ", 4},
        {"ctrl-w inside a word", "foo bar" + L + "\x17", "foo r", 4},
        {"ctrl-w at the start does nothing", "foo\x01\x17", "foo", 0},
        {"ctrl-t swaps and advances", "abc" + L + L + "\x14", "bac", 2},
        {"ctrl-t before the last character stays", "ab" + L + "\x14", "ba", 1},
        {"ctrl-t at the end does nothing", "ab\x14", "ab", 2},
        {"ctrl-t at the start does nothing", "ab\x01\x14", "ab", 0},
        {"ctrl-l keeps the line", "ab\014c", "abc", 3},
        {"unknown sequences are ignored", "a\x1b[5~\x1b[2~\x1b[Zb", "ab", 2},
        {"other control characters are ignored", "a\007\032\017b", "ab", 2},
        {"esc then a character inserts it", "a\033b", "ab", 2},
        {"overlong sequence is dropped", "a\x1b[111111111111111111111111111~b", "ab", 2},
        {"utf-8 character is one step", "h\xc3\xa9" + L + "x", "hx\xc3\xa9", 2},
        {"backspace removes a whole utf-8 character", "h\xe2\x82\xac\x7f", "h", 1},
        {"delete removes a whole utf-8 character", "\xf0\x9f\x98\x80!\x01\x1b[3~", "!", 0},
        {"ctrl-t swaps utf-8 characters", "\303\251a" + L + "\x14", "a\xc3\xa9", 1},
        {"broken utf-8 is kept byte for byte", "\303a" + L + "\x7f", "a", 0},
        {"tab without completion is ignored", "a\tb", "ab", 2},
    };
    for (const auto &c : cases) {
        Outcome o = run(c.keys);
        EXPECT_EQ(o.status, EditStatus::Editing) << c.name;
        EXPECT_EQ(o.line, c.line) << c.name;
        EXPECT_EQ(o.cursor, c.cursor) << c.name;
    }
}

TEST(LineEditorKeys, FinishingKeys) {
    struct Case {
        std::string keys;
        EditStatus status;
        std::string line;
    } cases[] = {
        {"abc\r", EditStatus::Accepted, "abc"},
        {"abc\n", EditStatus::Accepted, "abc"},
        {"\r", EditStatus::Accepted, ""},
        {"ab\x03\x03", EditStatus::Interrupted, ""},
        // Ctrl-C on a line with text abandons it; typing goes on on a new one.
        {"ab\x03"
         "cd\r",
         EditStatus::Accepted, "cd"},
        {"\x03", EditStatus::Interrupted, ""},
        {"\x04", EditStatus::EndOfInput, ""},
        {"a\x7f\x04", EditStatus::EndOfInput, ""},
    };
    for (const auto &c : cases) {
        // The trailing "zzz" must leave the line unchanged. In "ab\x03\x03" the first Ctrl-C
        // abandons "ab" and the second, on an empty line, returns Interrupted.
        Outcome o = run(c.keys + "zzz");
        EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.keys);
        EXPECT_EQ(o.line, c.line) << testing::PrintToString(c.keys);
    }
}

TEST(LineEditorKeys, EnterInTheMiddleReturnsTheWholeLine) {
    // Ctrl-A then one Right leaves the cursor at 1; Enter still returns all of "hello".
    Outcome o = run("hello\x01\x1b[C\r");
    EXPECT_EQ(o.status, EditStatus::Accepted);
    EXPECT_EQ(o.line, "hello");
    EXPECT_EQ(o.cursor, 5u) << "the cursor goes to the end so output continues below";
}

TEST(LineEditorKeys, CtrlLClearsTheScreenAndRedraws) {
    Outcome o = run("ab\x0c");
    // The redrawn prompt and line must come after the clear sequence, not before it.
    size_t clear = o.output.find("\x1b[H\x1b[2J");
    ASSERT_NE(clear, std::string::npos);
    EXPECT_NE(o.output.find("> ab", clear), std::string::npos);
}

// ---- history ----

struct HistoryKeys : ::testing::Test {
    History h;
    // Entries go in oldest first, so "three" is the newest and is found at index 2.
    void SetUp() override {
        for (const char *l : {"one", "two", "three"})
            h.add(l);
    }
};

TEST_F(HistoryKeys, UpAndDownWalkTheHistoryAndKeepTheTypedLine) {
    const std::string U = "\x1b[A", D = "\x1b[B";
    // Each case starts a new editor on the same shared history. A recalled line puts the cursor at
    // its end, and an edit made to a recalled entry survives moving away and back.
    const std::vector<KeyCase> cases = {
        {"up recalls the newest", U, "three", 5},
        {"up twice", U + U, "two", 3},
        {"up stops at the oldest", U + U + U + U + U, "one", 3},
        {"down returns to the new line", U + D, "", 0},
        {"down stops at the new line", D + D, "", 0},
        {"the typed line is kept", "new" + U + U + D + D, "new", 3},
        {"ctrl-p and ctrl-n", "x\x10\x10\x0e", "three", 5},
        {"application-mode arrows", "\x1bOA\x1bOA\x1bOB", "three", 5},
        {"an edited entry keeps its edit", U + "X" + U + D, "threeX", 6},
    };
    for (const auto &c : cases) {
        Outcome o = run(c.keys, {}, &h);
        EXPECT_EQ(o.line, c.line) << c.name;
        EXPECT_EQ(o.cursor, c.cursor) << c.name;
    }
}

TEST_F(HistoryKeys, EditingRecalledLinesLeavesTheStoredHistoryAlone) {
    // Up gives "three", two backspaces leave "thr", and Up again moves to "two"; the stored newest
    // entry must still read "three".
    Outcome o = run("\x1b[A\x7f\x7f\x1b[A\r", {}, &h);
    EXPECT_EQ(o.line, "two");
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h.at(2), "three");
}

// ---- completion ----

const char *const kCommands[] = {"GET", "GETSET", "SET"};

// Offers each command whose start matches the typed text, ignoring case: "g" yields GET and
// GETSET, "s" only SET, and "x" nothing.
void completeCommands(const char *buf, linenoiseCompletions *lc) {
    for (const char *c : kCommands)
        if (strncasecmp(c, buf, strlen(buf)) == 0) linenoiseAddCompletion(lc, c);
}

EditorOptions withCompletion() {
    EditorOptions o;
    o.completion = completeCommands;
    return o;
}

TEST(LineEditorCompletion, TabCyclesEscRestoresOtherKeysAccept) {
    // Tab walks the candidates and then the typed text before wrapping around: "g" goes to GET,
    // GETSET, back to "g", then GET again. Esc restores the typed text with its cursor, while any
    // other key accepts the candidate shown and then takes its usual effect.
    const std::vector<KeyCase> cases = {
        {"first candidate", "g\t", "GET", 3},
        {"second candidate", "g\t\t", "GETSET", 6},
        {"after the last the typed text", "g\t\t\t", "g", 1},
        {"and round again", "g\t\t\t\t", "GET", 3},
        {"esc restores the typed text and cursor", "ge\x1b[D\t\t\x1b", "ge", 1},
        {"esc then a character", "g\t\033x", "gx", 2},
        {"a character accepts and is inserted", "g\t ", "GET ", 4},
        {"an arrow accepts and moves", "g\t\t\x1b[D", "GETSET", 5},
        {"backspace accepts and deletes", "g\t\t\x7f", "GETSE", 5},
        {"accepting the typed text", "g\t\t\tx", "gx", 2},
        {"no candidate leaves the line", "x\t", "x", 1},
        {"utf-8 accepts like any character", "s\t\xc3\xa9", "SET\xc3\xa9", 5},
    };
    for (const auto &c : cases) {
        Outcome o = run(c.keys, withCompletion());
        EXPECT_EQ(o.line, c.line) << c.name;
        EXPECT_EQ(o.cursor, c.cursor) << c.name;
    }
}

TEST(LineEditorCompletion, EnterAcceptsTheCandidateAndTheLine) {
    Outcome o = run("se\t\r", withCompletion());
    EXPECT_EQ(o.status, EditStatus::Accepted);
    EXPECT_EQ(o.line, "SET");
}

TEST(LineEditorCompletion, BeepsWithoutCandidatesAndWhenCyclingBackToTheTypedText) {
    // Without begin the output holds only what feed wrote, so a 0x07 byte found there comes from
    // the Tab.
    LineEditor ed("> ", 80, withCompletion(), nullptr);
    Outcome o = feedKeys(ed, "x\t");
    EXPECT_NE(o.output.find('\x07'), std::string::npos);
    EXPECT_FALSE(ed.completing());

    LineEditor ed2("> ", 80, withCompletion(), nullptr);
    o = feedKeys(ed2, "s\t");
    EXPECT_EQ(o.output.find('\x07'), std::string::npos);
    EXPECT_TRUE(ed2.completing());
    // With only SET on offer, a second Tab returns to the typed "s" and beeps.
    o = feedKeys(ed2, "\t");
    EXPECT_NE(o.output.find('\x07'), std::string::npos) << "back at the typed text";
    EXPECT_EQ(ed2.line(), "s");
}

// ---- hints ----

int hints_freed = 0;
// argumentHint reads these so each case can choose the style; the test resets them afterwards for
// later tests.
int hint_color = 90, hint_bold = 0;

// Returns a hint only for "get" in any case; the copy comes from strdup and is released through
// freeHint.
char *argumentHint(const char *buf, int *color, int *bold) {
    if (strcasecmp(buf, "get") != 0) return nullptr;
    *color = hint_color;
    *bold = hint_bold;
    return strdup(" key");
}

void freeHint(void *p) {
    hints_freed++;
    free(p);
}

EditorOptions withHints() {
    EditorOptions o;
    o.hints = argumentHint;
    o.free_hints = freeHint;
    return o;
}

TEST(LineEditorHints, DrawnAfterTheLineInTheRequestedStyle) {
    struct Case {
        int color, bold;
        std::string drawn;
    } cases[] = {
        {90, 0, "\x1b[0;90;49m key\x1b[0m"},
        {31, 1, "\x1b[1;31;49m key\x1b[0m"},
        {-1, 1, "\x1b[1;37;49m key\x1b[0m"}, // bold alone gets a visible colour
        {-1, 0, " key\x1b[0K"},              // no style, no escape sequence
    };
    // Expected forms: a colour gives bold;colour;49, bold with colour -1 gets 37, and neither
    // gives the plain text followed by an erase to end of line.
    for (const auto &c : cases) {
        hint_color = c.color;
        hint_bold = c.bold;
        Outcome o = run("get", withHints());
        EXPECT_NE(o.output.find("get" + c.drawn), std::string::npos)
            << testing::PrintToString(o.output);
    }
    hint_color = 90;
    hint_bold = 0;
}

TEST(LineEditorHints, FollowTheLineAreFreedAndVanishOnEnter) {
    // The counter is file-level, so it is zeroed before being checked here.
    hints_freed = 0;
    LineEditor ed("> ", 80, withHints(), nullptr);
    Outcome o = feedKeys(ed, "ge");
    EXPECT_EQ(o.output.find(" key"), std::string::npos) << "no hint for ge";
    o = feedKeys(ed, "t");
    EXPECT_NE(o.output.find(" key"), std::string::npos);
    // "ge" got no hint and "get" got one, and exactly one hint was handed to free_hints.
    EXPECT_EQ(hints_freed, 1);
    // The cursor stays right after the line, before the hint.
    EXPECT_EQ(o.output.substr(o.output.rfind('\r')), "\r\x1b[5C");

    // Enter's final redraw leaves the hint off, so nothing after the accepted line suggests more
    // input.
    o = feedKeys(ed, "\r");
    EXPECT_EQ(o.status, EditStatus::Accepted);
    EXPECT_EQ(o.output.find(" key"), std::string::npos) << "the final frame has no hint";
    EXPECT_EQ(ed.line(), "get");
}

TEST(LineEditorHints, LongHintIsCutAtTheWindowEdge) {
    // With 8 columns, "> " and "get" take 5, leaving 3 for the hint, so " key" is cut to " ke".
    LineEditor ed("> ", 8, withHints(), nullptr);
    Outcome o = feedKeys(ed, "get");
    EXPECT_NE(o.output.find("get\x1b[0;90;49m ke\x1b[0m"), std::string::npos)
        << testing::PrintToString(o.output);
}

// ---- reverse search ----

struct SearchKeys : ::testing::Test {
    History h;
    void SetUp() override {
        // Newest last: "ping" is searched first, and "get alpha" appears twice so the duplicate
        // skip can be tested.
        for (const char *l : {"set alpha 1", "get alpha", "set beta 2", "get alpha", "ping"})
            h.add(l);
    }
};

TEST_F(SearchKeys, FindTakeAndGiveBack) {
    // \x12 is Ctrl-R. In "set beta 2" the match "beta" starts at byte 4, so Right places the
    // cursor at 5 and Left at 3. For "get" the older equal "get alpha" is skipped, nothing older
    // matches, and the last match is kept.
    const std::string R = "\x12", Left = "\x1b[D", Right = "\x1b[C";
    struct Case {
        const char *name;
        std::string keys;
        EditStatus status;
        std::string line;
        size_t cursor;
    } cases[] = {
        {"enter runs the newest match", R + "get\r", EditStatus::Accepted, "get alpha", 9},
        {"ctrl-r again goes further back", R + "set" + R + "\r", EditStatus::Accepted,
         "set alpha 1", 11},
        {"an equal older line is skipped", R + "get" + R + "\r", EditStatus::Accepted, "get alpha",
         9},
        {"a failed search keeps the last match", R + "setx\r", EditStatus::Accepted, "set beta 2",
         10},
        {"backspace searches again from the newest", R + "set" + R + "x\x7f\r",
         EditStatus::Accepted, "set beta 2", 10},
        {"right takes the line, cursor after the match start", R + "beta" + Right,
         EditStatus::Editing, "set beta 2", 5},
        {"left", R + "beta" + Left, EditStatus::Editing, "set beta 2", 3},
        {"home", R + "beta\x1b[H", EditStatus::Editing, "set beta 2", 0},
        {"end", R + "beta\x1b[F", EditStatus::Editing, "set beta 2", 10},
        {"a taken line is edited as usual", R + "ping\x1b[FX\r", EditStatus::Accepted, "pingX", 5},
        {"ctrl-g gives the typed line back", "typed" + Left + R + "set\x07", EditStatus::Editing,
         "typed", 4},
        {"esc gives the typed line back", "typed" + R + "set\x1b", EditStatus::Editing, "typed", 5},
        {"ctrl-c gives the typed line back", "typed" + R + "set\x03", EditStatus::Editing, "typed",
         5},
        {"nothing typed, nothing found", "x" + R + R + "\r", EditStatus::Accepted, "x", 1},
        {"ctrl-r twice repeats the last search", R + "alpha\x1b" + R + R + "\r",
         EditStatus::Accepted, "get alpha", 9},
    };
    for (const auto &c : cases) {
        Outcome o = run(c.keys, {}, &h);
        EXPECT_EQ(o.status, c.status) << c.name;
        EXPECT_EQ(o.line, c.line) << c.name;
        EXPECT_EQ(o.cursor, c.cursor) << c.name;
    }
}

TEST_F(SearchKeys, PromptShowsTheTextAndTheMatchWithoutHints) {
    LineEditor ed("> ", 80, withHints(), &h);
    // Ctrl-R after typing "get" enters search mode, with "get" kept as the line to give back.
    Outcome o = feedKeys(ed, "get\x12");
    EXPECT_TRUE(ed.searching());
    o = feedKeys(ed, "set");
    EXPECT_EQ(o.output.find(" key"), std::string::npos) << "no hint while searching";
    EXPECT_NE(o.output.find("(reverse-i-search)`set': set beta 2"), std::string::npos)
        << testing::PrintToString(o.output);
    // The first Ctrl-R moves from "set beta 2" to "set alpha 1"; the second finds nothing older,
    // so the prompt shows the failed state with the last match.
    o = feedKeys(ed, "\x12\x12");
    EXPECT_NE(o.output.find("(failed reverse-i-search)`set': set alpha 1"), std::string::npos)
        << testing::PrintToString(o.output);
    EXPECT_NE(o.output.find('\x07'), std::string::npos) << "a failed step beeps";
    // The edited line "get" would have a hint; the search shows none.
    o = feedKeys(ed, "\x07");
    EXPECT_FALSE(ed.searching());
    EXPECT_EQ(ed.line(), "get");
    EXPECT_NE(o.output.find(" key"), std::string::npos) << "hints are back after the search";
}

TEST_F(SearchKeys, PasswordPromptsDoNotSearch) {
    EditorOptions opts;
    opts.mask = true;
    // With mask set, Ctrl-R is ignored, "pi" is typed normally, and the history entry "ping" never
    // reaches the screen.
    Outcome o = run("\x12pi\r", opts, &h);
    EXPECT_EQ(o.line, "pi");
    EXPECT_EQ(o.output.find("ping"), std::string::npos);
}

// ---- mask mode ----

TEST(LineEditorMask, EchoesStarsAndNeverTheTextOrItsHints) {
    EditorOptions opts = withHints();
    opts.mask = true;
    // Three characters give three stars even though é is two bytes. Left puts the cursor after two
    // of them, so the column is 2 for the prompt plus 2.
    Outcome o = run("g\xc3\xa9t\x1b[D\r", opts);
    EXPECT_EQ(o.status, EditStatus::Accepted);
    EXPECT_EQ(o.line, "g\xc3\xa9t");
    EXPECT_NE(o.output.find("> ***"), std::string::npos);
    EXPECT_EQ(o.output.find("\xc3\xa9"), std::string::npos);
    EXPECT_EQ(o.output.find('g'), std::string::npos);
    EXPECT_EQ(o.output.find("key"), std::string::npos);
    EXPECT_NE(o.output.find("\r\x1b[4C"), std::string::npos) << "cursor after two of three";

    o = run("get", opts);
    EXPECT_EQ(o.output.find("key"), std::string::npos) << "no hint for a masked line";
}

} // namespace

namespace {

int hintCalls = 0;
// Counts every call whatever the text, so the number of calls equals the number of redraws that
// asked for a hint.
char *countingHint(const char *, int *, int *) {
    hintCalls++;
    return strdup(" hint");
}

} // namespace

// A paste arrives with more bytes waiting: the line is drawn (and its hint
// asked for) once when the input runs dry, not after every byte, and that
// one drawing is the one an editor fed byte by byte would end with.
TEST(LineEditorDrawing, RedrawsArePutOffWhileInputIsWaiting) {
    // Both drawing modes must put off redraws the same way; the check that the tails match is made
    // only for single-line mode.
    for (bool multiline : {false, true}) {
        EditorOptions opts;
        opts.multiline = multiline;
        opts.hints = countingHint;
        opts.free_hints = freeHint;
        const std::string paste(60, 'x');

        LineEditor eager("> ", 80, opts, nullptr);
        std::string eagerOut;
        eager.begin(eagerOut);
        hintCalls = 0;
        eagerOut += feedKeys(eager, paste).output;
        // Without deferral every one of the 60 bytes triggers a redraw and a hint request.
        EXPECT_EQ(hintCalls, 60);

        LineEditor lazy("> ", 80, opts, nullptr);
        std::string lazyOut;
        lazy.begin(lazyOut);
        hintCalls = 0;
        // While deferred, feed updates the line but writes nothing and asks for no hint.
        lazy.setDeferred(true);
        std::string during;
        for (char c : paste)
            ASSERT_EQ(lazy.feed(static_cast<unsigned char>(c), during), EditStatus::Editing);
        EXPECT_EQ(during, "");
        EXPECT_EQ(hintCalls, 0);
        std::string caughtUp;
        // The catch-up draws once, with one hint call, and contains the whole pasted line followed
        // by its hint.
        lazy.redrawIfDeferred(caughtUp);
        EXPECT_EQ(hintCalls, 1);
        EXPECT_NE(caughtUp.find(paste + " hint"), std::string::npos) << "multiline=" << multiline;
        if (!multiline) {
            // In single-line mode the catch-up frame must equal the last part of the eager output,
            // that is, its final frame.
            ASSERT_LE(caughtUp.size(), eagerOut.size());
            EXPECT_EQ(eagerOut.substr(eagerOut.size() - caughtUp.size()), caughtUp);
        }
        std::string again;
        // The first call settled the owed redraw, so a second call writes nothing.
        lazy.redrawIfDeferred(again);
        EXPECT_EQ(again, "") << "nothing left to catch up";

        // Enter while input is still waiting draws the finished line at once.
        lazy.setDeferred(true);
        std::string end;
        // Enter does not wait for the deferral to end; the finished line is written in this same
        // call.
        EXPECT_EQ(lazy.feed('\r', end), EditStatus::Accepted);
        EXPECT_NE(end.find(paste), std::string::npos);
    }
}
