/*
 * Holds the table of --cluster sub-commands and turns a parsed command line into one handler call.
 * validateClusterManagerCommand finds the row for cluster_manager_command.name and checks its
 * argument count, exiting with status 1 on an unknown name or a wrong count. The caller then
 * passes that row to clusterManagerMode, which runs the handler with the parsed arguments, frees
 * the cluster state and exits with 0 or 1. The rows also feed the help listing through their args,
 * options and more fields.
 */
#include "cluster/commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/config.h"
#include "cluster/admin.h"
#include "cluster/backup.h"
#include "cluster/check.h"
#include "cluster/create.h"
#include "cluster/fix.h"
#include "cluster/help.h"
#include "cluster/import.h"
#include "cluster/manager.h"
#include "cluster/options.h"
#include "cluster/reshard.h"

// Lookup scans these rows in order and takes the first exact name match, so each name should
// appear once. Rows that set only five fields leave more and more_note null through their
// defaults.
const clusterManagerCommandDef clusterManagerCommands[] = {
    {"create", clusterManagerCommandCreate, -2, "host1:port1 ... hostN:portN", "replicas"},
    {"check", clusterManagerCommandCheck, -1, "host:port", "search-multiple-owners"},
    {"info", clusterManagerCommandInfo, -1, "host:port", nullptr},
    {"fix", clusterManagerCommandFix, -1, "host:port",
     "search-multiple-owners,fix-with-unreachable-masters", "replace",
     "(keys on both sides of an open slot: the copy on the node serving the slot is kept)"},
    {"reshard", clusterManagerCommandReshard, -1, "host:port",
     "from,to,slots,yes,timeout,pipeline,replace"},
    {"rebalance", clusterManagerCommandRebalance, -1, "host:port",
     "weight,use-empty-masters,timeout,simulate,pipeline,threshold,replace"},
    {"add-node", clusterManagerCommandAddNode, 2, "new_host:new_port existing_host:existing_port",
     "slave,master-id"},
    {"del-node", clusterManagerCommandDeleteNode, 2, "host:port node_id", nullptr},
    {"call", clusterManagerCommandCall, -2, "host:port command arg arg .. arg",
     "only-masters,only-replicas"},
    {"set-timeout", clusterManagerCommandSetTimeout, 2, "host:port milliseconds", nullptr},
    {"import", clusterManagerCommandImport, 1, "host:port",
     "from,from-user,from-pass,from-askpass,copy,replace"},
    {"backup", clusterManagerCommandBackup, 2, "host:port backup_directory", nullptr},
    {"help", clusterManagerCommandHelp, 0, nullptr, nullptr},
};

// Derived from the array size, so adding or removing a row needs no change here.
const int clusterManagerCommandsCount =
    sizeof(clusterManagerCommands) / sizeof(clusterManagerCommands[0]);

// Worked cases: arity 2 accepts only argc 2; arity -2 rejects argc 1 and accepts 2 or 3; arity 0,
// as on help, accepts any count.
bool clusterManagerArityAccepts(int arity, int argc) {
    if (arity > 0) return argc == arity;
    if (arity < 0) return argc >= -arity;
    return true;
}

// The scan is linear and uses strcmp, so matching is exact and case-sensitive: "Check" finds no
// row.
const clusterManagerCommandDef *clusterManagerCommandLookup(const char *name) {
    for (int i = 0; i < clusterManagerCommandsCount; i++)
        if (!strcmp(clusterManagerCommands[i].name, name)) return &clusterManagerCommands[i];
    return nullptr;
}

const clusterManagerCommandDef *validateClusterManagerCommand(void) {
    const clusterManagerCommand &cmd = cluster_manager_command;
    const clusterManagerCommandDef *def = clusterManagerCommandLookup(cmd.name);
    if (def == nullptr) {
        fprintf(stderr, "Unknown --cluster subcommand\n");
        exit(1);
    }
    if (!clusterManagerArityAccepts(def->arity, cmd.argc)) {
        fprintf(stderr, "[ERR] Wrong number of arguments for specified --cluster sub command\n");
        exit(1);
    }
    return def;
}

// A row with a null handler stops here, before any cluster state is touched.
void clusterManagerMode(const clusterManagerCommandDef *def) {
    if (def->proc == nullptr) {
        fprintf(stderr, "--cluster %s is not available in this build\n", def->name);
        exit(1);
    }
    const clusterManagerCommand &cmd = cluster_manager_command;
    // The node list is cleared before the handler runs, so freeClusterManager afterwards releases
    // only what the handler itself loaded.
    cluster_manager.nodes = nullptr;
    int success = def->proc(cmd.argc, cmd.argv);
    freeClusterManager();
    exit(success ? 0 : 1);
}
