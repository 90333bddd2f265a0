#include "cli/option_parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/config.h"

// The longest pause or timeout accepted, in seconds: a day.
constexpr double kMaxSeconds = 86400;

long long cliSecondsValue(const char *option, const char *text) {
    long long us = 0;
    if (!cliParseSeconds(text, kMaxSeconds, &us))
        cliInvalidNumber(option, text, "seconds, 0-86400");
    return us;
}

namespace {

[[noreturn]] void unrecognizedOption(const char *arg) {
    fprintf(stderr, "Unrecognized option or bad number of args for: '%s'\n", arg);
    exit(1);
}

// Overwrites a secret in the argument vector, keeping its length so that the
// other arguments stay where they are.
void hideArgument(char *text) {
    memset(text, '*', strlen(text));
}

// Stores the value (null for a switch) of `row` in its target. A value
// outside its range is refused: it would otherwise be wrapped or cut into
// another number.
void store(const cliOptionRow &row, char *value) {
    const char *name = row.name;
    auto integer = [&] {
        long long v = 0;
        if (!cliParseInteger(value, *row.range, &v)) cliInvalidNumber(name, value, row.range->what);
        return v;
    };
    struct Store {
        const cliOptionRow &row;
        char *value;
        decltype(integer) &number;
        void operator()(std::monostate) const {}
        void operator()(int *f) const {
            *f = row.arg == cliArg::None ? row.value : static_cast<int>(number());
        }
        void operator()(long *f) const {
            *f = row.arg == cliArg::Seconds ? cliSecondsValue(row.name, value) : number();
        }
        void operator()(long long *f) const {
            *f = row.arg == cliArg::Seconds ? cliSecondsValue(row.name, value) : number();
        }
        void operator()(unsigned *f) const { *f = static_cast<unsigned>(number()); }
        void operator()(float *f) const {
            if (!cliParseReal(value, f)) cliInvalidNumber(row.name, value, "a number");
        }
        void operator()(char **f) const {
            if (row.arg == cliArg::Secret) {
                // Copied, so that the text in the argument vector can be
                // overwritten and not stay visible in the process list.
                *f = cliConfigKeepString(hi_sdsnew(value));
                hideArgument(value);
            } else {
                *f = value;
            }
        }
        void operator()(cliSdsTarget t) const {
            hi_sdsfree(*t.field);
            *t.field = hi_sdsnew(value);
        }
        void operator()(cliBitTarget t) const { *t.flags |= t.bit; }
    };
    std::visit(Store{row, value, integer}, row.target);
}

} // namespace

int cliParseOptions(const cliOptionTable &table, int argc, char **argv) {
    int i;
    for (i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const cliOptionRow *row = table.find(arg);
        if (row == nullptr) {
            if (arg[0] == '-') unrecognizedOption(arg);
            if (table.word != nullptr && table.word(argc, argv, &i)) continue;
            break; // the first command word
        }
        char *value = nullptr;
        if (row->arg != cliArg::None) {
            // A value-taking option is only recognised when a value follows.
            if (i + 1 >= argc) {
                if (row->alone == nullptr) unrecognizedOption(arg);
                row->alone({table, *row, argc, argv, &i, nullptr});
                continue;
            }
            // The words of a Words row are left for its action.
            if (row->arg != cliArg::Words) value = argv[++i];
        }
        store(*row, value);
        if (row->then != nullptr) row->then({table, *row, argc, argv, &i, value});
    }
    if (table.done != nullptr) table.done();
    return i;
}
