// The option rows: each option of vorn-cli is described once, by one row
// that says how it is written, what follows it, how the help and the
// documents show it and what it sets or does. The parser
// (cli/option_parser.h), the help screen (cli/help_screen.h), the man page
// and the shell completions are all made from the rows.
#pragma once

#include <cstddef>
#include <string>
#include <variant>
#include <vector>

#include "cli/numbers.h"
#include "hivorn/sds.h"

// What follows the option's name on the command line.
enum class cliArg {
    None,      // a switch
    Text,      // one word, any text
    Secret,    // one word, a password: copied, and hidden in the argument vector
    File,      // one word, a file name
    Directory, // one word, a directory name
    Host,      // one word, a host name
    Integer,   // one word, a whole number within the row's range
    Seconds,   // one word, a pause in seconds (sub-second allowed), kept in microseconds
    Real,      // one word, any finite number
    Command,   // a sub-command name, then its arguments (taken by the action)
    Words,     // one or more words, all taken by the action
};

// Where an option is documented.
enum cliOptionSection {
    CLI_OPTION_SCREEN,     // on the help screen
    CLI_OPTION_ADDITIONAL, // in the "Additional options" block after it
    CLI_OPTION_OTHER,      // accepted, listed by neither (aliases, --mono, ...)
    CLI_OPTION_CLUSTER,    // options of the --cluster sub-commands
};

// Targets a row can set without an action of its own.
struct cliSdsTarget { // a string owned by the record; the old one is freed
    hisds *field;
};
struct cliBitTarget { // a switch that sets one bit
    int *flags;
    int bit;
};
using cliOptionTarget = std::variant<std::monostate, int *, long *, long long *, unsigned *,
                                     float *, char **, cliSdsTarget, cliBitTarget>;

struct cliOptionRow;
struct cliOptionTable;

// One use of an option on the command line, as an action sees it.
struct cliOptionUse {
    const cliOptionTable &table;
    const cliOptionRow &row;
    int argc;
    char **argv;
    int *i;      // index of the last word taken; an action taking more advances it
    char *value; // the word after the option, for a row that takes one
};

using cliOptionAction = void (*)(const cliOptionUse &use);

// The column where the help texts of the screen start.
constexpr int CLI_HELP_COLUMN = 21;

struct cliOptionRow {
    const char *name;                  // "-h", "--cluster-yes"
    cliArg arg = cliArg::None;         // what follows the name
    const char *placeholder = nullptr; // the value as the help shows it: "<hostname>"
    cliOptionSection section = CLI_OPTION_SCREEN;
    // Help text, one entry per screen line; an empty first line puts the
    // text under a form too long for the column. Rows of the other and
    // cluster sections have one line, for the documents only.
    const char *help[8] = {};
    // What it sets: a switch stores `value` (an int target) or sets the bit
    // of a cliBitTarget; a value is converted after `arg` and stored.
    cliOptionTarget target = {};
    int value = 1;
    const cliNumberRange *range = nullptr; // the range of an Integer
    // Runs after the target is set; may take further words.
    cliOptionAction then = nullptr;
    // Runs instead when a row that takes a value is the last word; without
    // one that is refused as an unrecognised option.
    cliOptionAction alone = nullptr;
    int indent = CLI_HELP_COLUMN; // of the screen lines after the first
    // For a short listing (--cluster help): how it writes the value, when
    // not as "<arg>", and the option's one line, for a row listed on its own.
    const char *synopsis = nullptr;
    const char *brief = nullptr;
};

// A group of rows: each layer describes the options of its own record.
struct cliOptionRows {
    const cliOptionRow *rows;
    size_t count;

    const cliOptionRow *begin() const { return rows; }
    const cliOptionRow *end() const { return rows + count; }
    // The row named exactly `name`, or null.
    const cliOptionRow *find(const char *name) const;
};

// All the rows, made of groups. A hook may claim a word that is no option
// (it returns false to let the word start the command), and runs a last
// check once every option is read.
struct cliOptionTable {
    const cliOptionRows *const *groups;
    size_t ngroups;
    bool (*word)(int argc, char **argv, int *i) = nullptr;
    void (*done)(void) = nullptr;

    // The row named exactly `name`, or null.
    const cliOptionRow *find(const char *name) const;
    // The rows of one section, group after group, in table order.
    std::vector<const cliOptionRow *> section(cliOptionSection s) const;
};

// One option as the documents show it.
struct cliOptionDoc {
    std::string name;               // "-h", "--cluster"
    std::string value;              // "<hostname>", empty for a switch
    std::vector<std::string> lines; // help text, one entry per screen line
    cliOptionSection section;
    cliArg arg;
};

// Every row as the documents show it: section after section, in table order.
std::vector<cliOptionDoc> cliOptionDocs(const cliOptionTable &table);
