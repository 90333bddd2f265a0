/*
 * Builds vorn-cli's usage text on standard error from the option table and then exits with status
 * 1. It prints the version and synopsis, the rows of the screen section, the fixed tail text, and
 * then the additional section. printRow writes each row: the name and placeholder padded to a help
 * column, then its help lines.
 */
#include "cli/help_screen.h"

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>

#include "cli/options.h"

namespace {

const char helpTail[] = "Cluster Manager Commands:\n"
                        "  Use --cluster help to list all available cluster manager commands.\n"
                        "\n"
                        "Examples:\n"
                        "  cat /etc/passwd | vorn-cli -x set mypasswd\n"
                        "  vorn-cli get mypasswd\n"
                        "  vorn-cli -r 100 lpush mylist x\n"
                        "  vorn-cli -r 100 -i 1 info | grep used_memory_human:\n"
                        "  vorn-cli --quoted-input set '\"null-\\x00-separated\"' value\n"
                        "  vorn-cli --eval myscript.lua key1 key2 , arg1 arg2 arg3\n"
                        "  vorn-cli --scan --pattern '*:12345*'\n"
                        "\n"
                        "  (Note: when using --eval the comma separates KEYS[] from ARGV[] items)\n"
                        "\n"
                        "When no command is given, vorn-cli starts in interactive mode.\n"
                        "Type \"help\" in interactive mode for information on available commands\n"
                        "and settings.\n"
                        "\n";

// Writes one row: its form padded to the help column, then its lines.
void printRow(const cliOptionRow &row) {
    std::string form = row.name;
    if (row.placeholder != nullptr) form = form + " " + row.placeholder;
    // The form is left-aligned in CLI_HELP_COLUMN - 3 characters after two spaces; a longer form
    // is not cut and pushes its first help line right.
    fprintf(stderr, "  %-*s", CLI_HELP_COLUMN - 3, form.c_str());
    // Help lines end at the array's size or at its first null entry, whichever comes first.
    for (size_t i = 0; i < std::size(row.help) && row.help[i]; i++) {
        const char *line = row.help[i];
        if (i == 0) {
            // An empty first line moves the help text to the next line, which then, like every
            // later line, is indented by row.indent.
            if (*line == '\0') {
                fputc('\n', stderr);
                continue;
            }
            fputc(' ', stderr);
        } else {
            fprintf(stderr, "%*s", row.indent, "");
        }
        fprintf(stderr, "%s\n", line);
    }
}

void printSection(const cliOptionTable &table, cliOptionSection section) {
    for (const cliOptionRow *row : table.section(section))
        printRow(*row);
}

} // namespace

const char *cliHelpTail(void) {
    return helpTail;
}

void cliUsage(const cliOptionTable &table) {
    hisds version = cliVersion();
    fprintf(stderr,
            "vorn-cli %s\n"
            "\n"
            "Usage: vorn-cli [OPTIONS] [cmd [arg [arg ...]]]\n",
            version);
    hi_sdsfree(version);
    printSection(table, CLI_OPTION_SCREEN);
    fputs("\n", stderr);
    fputs(helpTail, stderr);
    fputs("Additional options:\n", stderr);
    printSection(table, CLI_OPTION_ADDITIONAL);
    fputs("\n", stderr);
    exit(1);
}
