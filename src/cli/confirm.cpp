/*
 * Asks before running guarded commands. cliConfirmName matches the first word, and for table
 * entries with a sub-command also the second word, case-insensitively against a fixed table.
 * cliConfirmCommand then asks through linenoise with the command name and the endpoint in the
 * question, and lets the command run only on a y or yes answer.
 */
#include "cli/confirm.h"

#include <cstdio>
#include <strings.h>

#include "cli/config.h"
#include "cli/connection.h"
#include "cli/help.h"
#include "cli/preferences.h"
#include "lineedit/linenoise.h"

namespace {

struct Guarded {
    const char *command;
    const char *sub; // null: every form of the command
};

// Entries are tried in order and the first match wins. CONFIG GET matches no entry, so it runs
// without a question.
const Guarded guarded[] = {
    {"FLUSHALL", nullptr},   {"FLUSHDB", nullptr}, {"SHUTDOWN", nullptr},  {"KEYS", nullptr},
    {"DEBUG", nullptr},      {"SWAPDB", nullptr},  {"CONFIG", "SET"},      {"CONFIG", "REWRITE"},
    {"CONFIG", "RESETSTAT"}, {"SCRIPT", "FLUSH"},  {"CLUSTER", "RESET"},   {"CLUSTER", "FAILOVER"},
    {"CLUSTER", "FORGET"},   {"MIGRATE", nullptr}, {"REPLICAOF", nullptr}, {"SLAVEOF", nullptr},
};

// Spaces and tabs are trimmed from both ends first, so " Yes\t" counts as yes. An empty or
// all-blank answer is a no.
bool yes(const char *answer) {
    std::string a(answer);
    size_t from = a.find_first_not_of(" \t"), to = a.find_last_not_of(" \t");
    if (from == std::string::npos) return false;
    a = a.substr(from, to - from + 1);
    return strcasecmp(a.c_str(), "y") == 0 || strcasecmp(a.c_str(), "yes") == 0;
}

} // namespace

std::string cliConfirmName(int argc, hisds *argv) {
    if (argc < 1) return "";
    for (const Guarded &g : guarded) {
        if (strcasecmp(argv[0], g.command) != 0) continue;
        if (g.sub == nullptr) return g.command;
        // An entry with a sub-command needs a second word, so a bare "CONFIG" is not asked about.
        if (argc > 1 && strcasecmp(argv[1], g.sub) == 0)
            return std::string(g.command) + " " + g.sub;
    }
    return "";
}

bool cliConfirmCommand(int argc, hisds *argv) {
    if (!pref.confirm || !cliAtTerminal) return true;
    std::string name = cliConfirmName(argc, argv);
    if (name.empty()) return true;
    hisds endpoint = cliEndpoint();
    hisds question = hi_sdscatprintf(hi_sdsempty(), "Run %s on %s? (y/N) ", name.c_str(), endpoint);
    hi_sdsfree(endpoint);
    // The answer is no command: no completion, no hints.
    linenoiseSetCompletionCallback(nullptr);
    linenoiseSetHintsCallback(nullptr);
    char *answer = linenoise(question);
    linenoiseSetCompletionCallback(completionCallback);
    linenoiseSetHintsCallback(hintsCallback);
    hi_sdsfree(question);
    // Ctrl-C, Ctrl-D and end of input are a no.
    bool go = answer != nullptr && yes(answer);
    linenoiseFree(answer);
    return go;
}
