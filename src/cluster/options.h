// The cluster manager's option record: the --cluster sub-command with its
// arguments and the --cluster-* options, filled by the option rows while the
// command line is read.
#pragma once

#include "cli/option_table.h"

// Bits of clusterManagerCommand.flags.
#define CLUSTER_MANAGER_CMD_FLAG_SLAVE (1 << 1)
#define CLUSTER_MANAGER_CMD_FLAG_YES (1 << 2)
#define CLUSTER_MANAGER_CMD_FLAG_EMPTYMASTER (1 << 4)
#define CLUSTER_MANAGER_CMD_FLAG_SIMULATE (1 << 5)
#define CLUSTER_MANAGER_CMD_FLAG_REPLACE (1 << 6)
#define CLUSTER_MANAGER_CMD_FLAG_COPY (1 << 7)
#define CLUSTER_MANAGER_CMD_FLAG_COLOR (1 << 8)
#define CLUSTER_MANAGER_CMD_FLAG_CHECK_OWNERS (1 << 9)
#define CLUSTER_MANAGER_CMD_FLAG_FIX_WITH_UNREACHABLE_MASTERS (1 << 10)
#define CLUSTER_MANAGER_CMD_FLAG_MASTERS_ONLY (1 << 11)
#define CLUSTER_MANAGER_CMD_FLAG_SLAVES_ONLY (1 << 12)

#define CLUSTER_MANAGER_DEFAULT_TIMEOUT 60000
#define CLUSTER_MANAGER_DEFAULT_PIPELINE 10
#define CLUSTER_MANAGER_DEFAULT_THRESHOLD 2.0f

// The parsed --cluster command and the --cluster-* options.
struct clusterManagerCommand {
    char *name; // sub-command name (borrowed)
    int argc;
    char **argv; // the sub-command arguments (borrowed); null when argc is 0
    int flags;   // CLUSTER_MANAGER_CMD_FLAG_* bits
    int replicas;
    char *from;
    char *to;
    char **weight; // "name=weight" words (borrowed)
    int weight_argc;
    char *master_id;
    int slots;
    int timeout;       // milliseconds
    int timeout_given; // --cluster-timeout was given; otherwise -t bounds node replies
    int pipeline;
    int pipeline_given; // --cluster-pipeline was given (import then moves keys in batches)
    int parallel; // slot moves at the same time in rebalance and reshard
    int max_rate; // keys moved per second across all moves; 0 for no limit
    int progress; // --progress: a status line on standard error
    float threshold;
    char *backup_dir;
    char *from_user;
    char *from_pass;
    int from_askpass;
};

extern clusterManagerCommand cluster_manager_command;

// The rows of the --cluster-* options (cli/option_table.h); the --cluster
// row itself stands on the help screen with the client's.
extern const cliOptionRows clusterOptionRows;

// Empties the record and sets the defaults of its options.
void clusterManagerCommandSetDefaults(void);

// Records the --cluster sub-command and its arguments (borrowed).
int createClusterManagerCommand(char *cmdname, int argc, char **argv);

// What the --cluster and --cluster-weight rows do with the words after them;
// argv[*i] is the option, and *i ends on the last word taken.
void clusterManagerTakeCommand(int argc, char **argv, int *i);
void clusterManagerTakeWeights(int argc, char **argv, int *i);

// A word that is no option: the sub-command's arguments when they did not
// follow its name. Returns false when there is no sub-command, so that the
// word starts the command to send.
bool clusterManagerTakeWord(int argc, char **argv, int *i);

// Checks made once every option is read: a --cluster-weight without any
// name=weight word refuses the sub-command (exit status 1).
void clusterManagerOptionsDone(void);

// VORNCLI_CLUSTER_YES=1 answers every confirmation with yes.
void clusterManagerReadEnv(void);
