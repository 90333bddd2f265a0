// The option rows themselves: each row is complete and consistent, so that
// the parser, the help screen, the --cluster help and the documents made
// from it agree; and the parser's own rules on a small table.
#include "cli/option_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/option_parser.h"
#include "cluster/commands.h"
#include "cluster/options.h"
#include "option_rows.h"

namespace {

std::vector<const cliOptionRow *> allRows() {
    std::vector<const cliOptionRow *> rows;
    for (cliOptionSection s :
         {CLI_OPTION_SCREEN, CLI_OPTION_ADDITIONAL, CLI_OPTION_OTHER, CLI_OPTION_CLUSTER})
        for (const cliOptionRow *row : vornOptionTable.section(s))
            rows.push_back(row);
    return rows;
}

// Whether the row's target can hold what its argument kind reads; a wrong
// pairing would store a number as text or drop the value.
bool targetFitsArg(const cliOptionRow &row) {
    const cliOptionTarget &t = row.target;
    switch (row.arg) {
    case cliArg::None:
        return std::holds_alternative<int *>(t) || std::holds_alternative<cliBitTarget>(t) ||
               (std::holds_alternative<std::monostate>(t) && row.then != nullptr);
    case cliArg::Text:
    case cliArg::File:
    case cliArg::Directory:
    case cliArg::Host:
        return std::holds_alternative<char **>(t) || std::holds_alternative<cliSdsTarget>(t) ||
               (std::holds_alternative<std::monostate>(t) && row.then != nullptr);
    case cliArg::Secret:
        return std::holds_alternative<char **>(t);
    case cliArg::Integer:
        return row.range != nullptr &&
               (std::holds_alternative<int *>(t) || std::holds_alternative<long *>(t) ||
                std::holds_alternative<long long *>(t) || std::holds_alternative<unsigned *>(t));
    case cliArg::Seconds:
        return std::holds_alternative<long *>(t) || std::holds_alternative<long long *>(t);
    case cliArg::Real:
        return std::holds_alternative<float *>(t);
    case cliArg::Command:
    case cliArg::Words:
        return std::holds_alternative<std::monostate>(t) && row.then != nullptr;
    }
    return false;
}

TEST(OptionRows, EveryRowIsCompleteAndConsistent) {
    std::set<std::string> names;
    const std::vector<const cliOptionRow *> rows = allRows();
    ASSERT_GT(rows.size(), 80u);
    for (const cliOptionRow *row : rows) {
        SCOPED_TRACE(row->name);
        EXPECT_EQ(row->name[0], '-');
        EXPECT_TRUE(names.insert(row->name).second) << "named twice";
        // A value is shown on the help and in the documents, a switch has none.
        EXPECT_EQ(row->arg == cliArg::None, row->placeholder == nullptr);
        ASSERT_NE(row->help[0], nullptr);
        EXPECT_TRUE(targetFitsArg(*row));
        if (row->section == CLI_OPTION_OTHER || row->section == CLI_OPTION_CLUSTER) {
            // The documents' rows are one sentence each.
            EXPECT_EQ(row->help[1], nullptr);
        }
    }
    // The table is all of the parser: an unknown name is found nowhere.
    EXPECT_EQ(vornOptionTable.find("--cluster-nosuch"), nullptr);
    EXPECT_NE(vornOptionTable.find("--cluster-yes"), nullptr);
}

TEST(OptionRows, ClusterRowsAreTheClusterManagersAndListedByItsCommands) {
    std::set<std::string> listed;
    for (int i = 0; i < clusterManagerCommandsCount; i++) {
        const clusterManagerCommandDef &def = clusterManagerCommands[i];
        for (const char *names : {def.options, def.more}) {
            if (names == nullptr) continue;
            std::string list = names;
            for (size_t at = 0; at <= list.size();) {
                size_t comma = std::min(list.find(',', at), list.size());
                std::string name = "--cluster-" + list.substr(at, comma - at);
                EXPECT_NE(clusterOptionRows.find(name.c_str()), nullptr)
                    << def.name << " lists " << name;
                listed.insert(name);
                at = comma + 1;
            }
        }
        EXPECT_EQ(def.more == nullptr, def.more_note == nullptr) << def.name;
    }
    for (const cliOptionRow &row : clusterOptionRows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(strncmp(row.name, "--cluster-", 10), 0);
        // Every sub-command option is shown by a sub-command, or on its own.
        if (row.section == CLI_OPTION_CLUSTER) {
            EXPECT_TRUE(listed.count(row.name) || row.brief != nullptr)
                << "named by no sub-command";
        }
    }
}

TEST(OptionRows, DocumentsFollowTheSectionsInTableOrder) {
    const std::vector<cliOptionDoc> docs = cliOptionDocs(vornOptionTable);
    const std::vector<const cliOptionRow *> rows = allRows();
    ASSERT_EQ(docs.size(), rows.size());
    for (size_t i = 0; i < docs.size(); i++) {
        EXPECT_EQ(docs[i].name, rows[i]->name);
        EXPECT_EQ(docs[i].arg, rows[i]->arg);
        // The break of a long form is no line of the documents.
        for (const std::string &line : docs[i].lines)
            EXPECT_FALSE(line.empty()) << docs[i].name;
    }
    EXPECT_EQ(docs.front().name, "-h");
    EXPECT_EQ(docs.back().section, CLI_OPTION_CLUSTER);
}

// The parser's rules, on a table of its own.
struct Fixture {
    static inline int flag, number, taken, words, checked;
    static inline char *text;
    static void reset() { flag = number = taken = words = checked = 0, text = nullptr; }
};

const cliNumberRange smallRange = {"a small number, 1-9", 1, 9};
const cliOptionRow fixtureRows[] = {
    {.name = "-f", .help = {"switch"}, .target = &Fixture::flag, .value = 7},
    {.name = "-n",
     .arg = cliArg::Integer,
     .placeholder = "<n>",
     .help = {"number"},
     .target = &Fixture::number,
     .range = &smallRange,
     .alone = [](const cliOptionUse &) { Fixture::taken = -1; }},
    {.name = "-s",
     .arg = cliArg::Secret,
     .placeholder = "<secret>",
     .help = {"secret"},
     .target = &Fixture::text},
    // Takes the words after it up to the next option.
    {.name = "-w",
     .arg = cliArg::Words,
     .placeholder = "<word>...",
     .help = {"words"},
     .then =
         [](const cliOptionUse &u) {
             while (*u.i + 1 < u.argc && u.argv[*u.i + 1][0] != '-') {
                 ++*u.i;
                 Fixture::words++;
             }
         }},
};
const cliOptionRows fixtureGroup = {fixtureRows, std::size(fixtureRows)};
const cliOptionRows *const fixtureGroups[] = {&fixtureGroup};
const cliOptionTable fixtureTable = {
    fixtureGroups, 1,
    // "claim" words are taken; any other word starts the command.
    [](int, char **argv, int *i) { return strcmp(argv[*i], "claim") == 0 && ++Fixture::taken; },
    [] { Fixture::checked++; }};

int parseFixture(std::vector<std::string> words) {
    words.insert(words.begin(), "prog");
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    Fixture::reset();
    int at = cliParseOptions(fixtureTable, static_cast<int>(argv.size()), argv.data());
    return at;
}

TEST(OptionParser, StoresTakesWordsAndHandsTheRestToTheHooks) {
    EXPECT_EQ(parseFixture({"-f", "-n", "3", "cmd", "-f"}), 4);
    EXPECT_EQ(Fixture::flag, 7);
    EXPECT_EQ(Fixture::number, 3);
    EXPECT_EQ(Fixture::checked, 1);

    EXPECT_EQ(parseFixture({"claim", "-w", "a", "b", "-f", "claim"}), 7);
    EXPECT_EQ(Fixture::taken, 2);
    EXPECT_EQ(Fixture::words, 2);
    EXPECT_EQ(Fixture::flag, 7);

    // A value-taking option as the last word runs its `alone` action.
    EXPECT_EQ(parseFixture({"-n"}), 2);
    EXPECT_EQ(Fixture::taken, -1);
    EXPECT_EQ(Fixture::number, 0);
}

TEST(OptionParser, SecretIsCopiedAndHiddenInTheArgumentVector) {
    std::string word = "hunter2";
    char prog[] = "prog", opt[] = "-s";
    char *argv[] = {prog, opt, word.data()};
    Fixture::reset();
    EXPECT_EQ(cliParseOptions(fixtureTable, 3, argv), 3);
    EXPECT_STREQ(Fixture::text, "hunter2");
    EXPECT_EQ(word, "*******");
}

TEST(OptionParser, RefusalsExitWithStatusOne) {
    const struct {
        std::vector<std::string> words;
        const char *message;
    } cases[] = {
        {{"-x"}, "Unrecognized option or bad number of args for: '-x'"},
        {{"-s"}, "Unrecognized option or bad number of args for: '-s'"},
        {{"-w"}, "Unrecognized option or bad number of args for: '-w'"},
        {{"-n", "10"}, "Invalid value for option -n: '10' \\(expected a small number, 1-9\\)"},
    };
    for (const auto &c : cases)
        EXPECT_EXIT(parseFixture(c.words), ::testing::ExitedWithCode(1), c.message) << c.words[0];
}

} // namespace
