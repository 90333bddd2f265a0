#include "cluster/options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/color.h"
#include "cli/numbers.h"
#include "cli/options.h"

clusterManagerCommand cluster_manager_command;

// The word after a --cluster-weight that took no name=weight word; a
// cluster command refuses it rather than rebalance with even weights.
static const char *weight_missed = nullptr;

void clusterManagerCommandSetDefaults(void) {
    cluster_manager_command = clusterManagerCommand{};
    cluster_manager_command.timeout = CLUSTER_MANAGER_DEFAULT_TIMEOUT;
    cluster_manager_command.pipeline = CLUSTER_MANAGER_DEFAULT_PIPELINE;
    cluster_manager_command.parallel = 1;
    cluster_manager_command.threshold = CLUSTER_MANAGER_DEFAULT_THRESHOLD;
    weight_missed = nullptr;
}

int createClusterManagerCommand(char *cmdname, int argc, char **argv) {
    clusterManagerCommand *cmd = &cluster_manager_command;
    cmd->name = cmdname;
    cmd->argc = argc;
    cmd->argv = argc ? argv : nullptr;
    if (isColorTerm()) cmd->flags |= CLUSTER_MANAGER_CMD_FLAG_COLOR;
    return 0;
}

// The words from argv[from] up to the next option.
static int wordsUpToOption(int argc, char **argv, int from) {
    int j = from;
    while (j < argc && argv[j][0] != '-')
        j++;
    return j - from;
}

void clusterManagerTakeCommand(int argc, char **argv, int *i) {
    // argv[*i] is the sub-command's name; its arguments run up to the next
    // option.
    int n = wordsUpToOption(argc, argv, *i + 1);
    createClusterManagerCommand(argv[*i], n, argv + *i + 1);
    *i += n;
}

void clusterManagerTakeWeights(int argc, char **argv, int *i) {
    clusterManagerCommand *cm = &cluster_manager_command;
    if (cm->weight != nullptr) {
        fprintf(stderr, "WARNING: you cannot use --cluster-weight more than once.\n"
                        "You can set more weights by adding them as a space-separated "
                        "list, ie:\n--cluster-weight n1=w n2=w\n");
        exit(1);
    }
    int wargc = 0;
    for (int w = *i + 1; w < argc; w++) {
        if (!strncmp(argv[w], "--", 2) || !strchr(argv[w], '=')) break;
        wargc++;
    }
    if (wargc > 0) {
        cm->weight = argv + *i + 1;
        cm->weight_argc = wargc;
        *i += wargc;
    } else if (weight_missed == nullptr) {
        weight_missed = argv[*i + 1];
    }
}

bool clusterManagerTakeWord(int argc, char **argv, int *i) {
    clusterManagerCommand *cm = &cluster_manager_command;
    if (cm->name == nullptr) return false;
    if (cm->argc == 0) {
        // Words after a cluster sub-command and its options are its
        // arguments, unless it had some right after its name.
        int n = wordsUpToOption(argc, argv, *i);
        cm->argc = n;
        cm->argv = argv + *i;
        *i += n - 1;
    }
    return true;
}

void clusterManagerOptionsDone(void) {
    if (cluster_manager_command.name != nullptr && weight_missed != nullptr)
        cliInvalidNumber("--cluster-weight", weight_missed, "<node>=<weight> words");
}

void clusterManagerReadEnv(void) {
    const char *yes = getenv("VORNCLI_CLUSTER_YES");
    if (yes != nullptr && !strcmp(yes, "1"))
        cluster_manager_command.flags |= CLUSTER_MANAGER_CMD_FLAG_YES;
}
