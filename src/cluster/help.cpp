/*
 * Writes the cluster manager's help to standard error in three parts: each sub-command with its
 * arguments and options, the general options that have a brief text, and the extra options some
 * sub-commands take with a note. Names are padded into a first column, so descriptions and option
 * lines start at one column.
 */
#include "cluster/help.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "cluster/commands.h"
#include "cluster/options.h"

// Names are padded to this width so that the second column lines up.
static const int kPadding = 15;

// Writes two spaces, then the name, then spaces up to kPadding: "reshard" gets 8 spaces, and a
// name of 15 characters or more gets none.
static void printPadded(const char *name) {
    fprintf(stderr, "  %s", name);
    for (int pad = kPadding - static_cast<int>(strlen(name)); pad > 0; pad--)
        fputc(' ', stderr);
}

// One line per option of a comma-separated list of names, each written as
// its row says, under the second column.
static void printOptions(const char *names) {
    // Example: "from,pipeline" prints --cluster-from and --cluster-pipeline, each indented by 15
    // spaces plus two, where printPadded's second column starts.
    while (*names) {
        size_t len = strcspn(names, ",");
        std::string name = "--cluster-" + std::string(names, len);
        fprintf(stderr, "%*s  %s", kPadding, "", name.c_str());
        const cliOptionRow *row = clusterOptionRows.find(name.c_str());
        // Options that take an argument show its synopsis, or <arg> when the row has none; names
        // with no row are printed bare.
        if (row != nullptr && row->arg != cliArg::None)
            fprintf(stderr, " %s", row->synopsis ? row->synopsis : "<arg>");
        fputc('\n', stderr);
        names += len;
        // Skips the comma so the next name starts after it; a trailing comma just ends the loop.
        if (*names == ',') names++;
    }
}

int clusterManagerCommandHelp(int, char **) {
    fprintf(stderr, "Cluster Manager Commands:\n");
    for (int i = 0; i < clusterManagerCommandsCount; i++) {
        const clusterManagerCommandDef &def = clusterManagerCommands[i];
        printPadded(def.name);
        fprintf(stderr, "%s\n", def.args != nullptr ? def.args : "");
        if (def.options != nullptr) printOptions(def.options);
    }
    fprintf(stderr, "\nFor check, fix, reshard, del-node, set-timeout you can specify the host "
                    "and port of any working node in the cluster.\n");
    fprintf(stderr, "\nCluster Manager Options:\n");
    for (const cliOptionRow &row : clusterOptionRows) {
        if (row.brief == nullptr) continue;
        printPadded(row.name);
        fprintf(stderr, "%s\n", row.brief);
    }
    fprintf(stderr, "\n");
    fprintf(stderr, "Additional sub-command options:\n");
    for (int i = 0; i < clusterManagerCommandsCount; i++) {
        const clusterManagerCommandDef &def = clusterManagerCommands[i];
        if (def.more == nullptr) continue;
        printPadded(def.name);
        fputc('\n', stderr);
        printOptions(def.more);
        fprintf(stderr, "%*s    %s\n\n", kPadding, "", def.more_note);
    }
    return 0;
}
