#include "cluster/backup.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "cli/config.h"
#include "cli/json_string.h"
#include "cluster/backup_dir.h"
#include "cluster/check.h"
#include "cluster/log.h"
#include "cluster/progress.h"
#include "cluster/render.h"
#include "cluster/topology.h"
#include "modes/replication.h"
#include "modes/vdb_output.h"

namespace {

hisds appendJSONString(hisds out, const char *s) {
    return cliJsonCatString(out, s != nullptr ? s : "", s != nullptr ? strlen(s) : 0);
}

// ",\n    \"key\": {\"slot\": \"id\",...}" for a node's open-slot pairs.
hisds appendOpenSlots(hisds out, const char *key, hisds *pairs, int count) {
    if (count == 0) return out;
    out = hi_sdscatprintf(out, ",\n    \"%s\": {", key);
    for (int i = 0; i + 1 < count; i += 2) {
        if (i > 0) out = hi_sdscatlen(out, ",", 1);
        out = appendJSONString(out, pairs[i]);
        out = hi_sdscatlen(out, ": ", 2);
        out = appendJSONString(out, pairs[i + 1]);
    }
    return hi_sdscatlen(out, "}", 1);
}

// Writes the text to path: a regular file by way of a temporary file
// renamed into place once complete and on disk; a FIFO or a device directly.
bool writeWholeFile(const char *path, const char *data, size_t len) {
    vdbOutput out;
    return out.open(path, config.timeout) && out.write(data, len) && out.sync() && out.commit();
}

// The snapshot transfer of one master into path; the node's connection is
// used up by it. Every read waits at most the cluster timeout, so a master
// that stops answering midway fails the transfer instead of holding it.
bool saveNodeSnapshot(clusterManagerNode *node, const char *path) {
    if (node->context == nullptr && !clusterManagerNodeConnect(node)) return false;
    const char *why = "";
    if (saveVDB(&node->context, path)) {
        // No server sends an empty snapshot: a file without a byte is no
        // copy of the master's keys.
        struct stat st;
        if (stat(path, &st) == 0 && st.st_size > 0) return true;
        why = "the snapshot is empty";
    } else if (node->context != nullptr && node->context->err) {
        why = node->context->errstr;
    }
    clusterManagerLogErr("[ERR] Could not save the snapshot of master %s:%d (%s)%s%s\n", node->ip,
                         node->port, node->name, *why ? ": " : "", why);
    return false;
}

bool isFlagWord(std::string_view flags, std::string_view word) {
    bool found = false;
    clusterManagerForEachWord(flags, ',', [&](std::string_view w) { found |= w == word; });
    return found;
}

// True when a CLUSTER NODES slot list gives the node at least one slot (open
// slots in brackets do not count).
bool ownsSlots(std::string_view slots) {
    bool owns = false;
    clusterManagerForEachWord(slots, ' ',
                              [&](std::string_view e) { owns |= !e.empty() && e[0] != '['; });
    return owns;
}

// A backup holds every key only when every master that owns slots, or that
// an open slot of a loaded master names, was loaded (a master that could
// not be reached, or that the entry node marks as failing, was not). Names
// each one that is missing, from the entry node's view, and returns false
// when there is one; a master with neither is only reported.
bool everyMasterLoaded(void) {
    auto *entry = static_cast<clusterManagerNode *>(listFirst(cluster_manager.nodes)->value);
    clusterManagerReplyPtr r = clusterManagerNodeCommand(entry, "CLUSTER NODES");
    if (r == nullptr || r->type != VORN_REPLY_STRING) {
        clusterManagerLogErr("[ERR] Unable to load info for node %s:%d\n", entry->ip, entry->port);
        return false;
    }
    std::set<std::string> named; // nodes the loaded masters' open slots name
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (n->replicate != nullptr) return;
        for (int i = 1; i < n->migrating_count; i += 2)
            named.insert(n->migrating[i]);
        for (int i = 1; i < n->importing_count; i += 2)
            named.insert(n->importing[i]);
    });
    auto loadedMaster = [](const std::string &id) {
        clusterManagerNode *n = clusterManagerNodeByName(id.c_str());
        return n != nullptr && n->replicate == nullptr;
    };
    bool complete = true;
    std::set<std::string> seen;
    clusterManagerForEachNodeLine(std::string_view(r->str, r->len), [&](std::string_view line) {
        clusterManagerNodeLine l = clusterManagerSplitNodeLine(line);
        if (l.count <= CLUSTER_NODE_FIELD_FLAGS) return true;
        std::string id(l.field[CLUSTER_NODE_FIELD_ID]);
        seen.insert(id);
        if (isFlagWord(l.field[CLUSTER_NODE_FIELD_FLAGS], "slave") || loadedMaster(id)) return true;
        std::string_view addr = l.field[CLUSTER_NODE_FIELD_ADDR];
        addr = addr.substr(0, addr.find('@'));
        if ((l.has_slots && ownsSlots(l.slots)) || named.count(id)) {
            clusterManagerLogErr("[ERR] Master %.*s (%s) could not be loaded: a backup without it "
                                 "would lack its keys.\n",
                                 static_cast<int>(addr.size()), addr.data(), id.c_str());
            complete = false;
        } else {
            clusterManagerLogWarn("*** Master %.*s (%s) owns no slots and could not be loaded; the "
                                  "backup goes on without it.\n",
                                  static_cast<int>(addr.size()), addr.data(), id.c_str());
        }
        return true;
    });
    for (const std::string &id : named) {
        if (seen.count(id) || loadedMaster(id)) continue;
        clusterManagerLogErr("[ERR] Node %s, named by an open slot, is unknown: a backup without "
                             "it would lack its keys.\n",
                             id.c_str());
        complete = false;
    }
    return complete;
}

// The backup directory as given, followed by "/" unless it ends with one.
hisds backupDirPrefix(const char *dir) {
    hisds path = hi_sdsnew(dir != nullptr ? dir : "");
    if (hi_sdslen(path) == 0 || path[hi_sdslen(path) - 1] != '/') path = hi_sdscat(path, "/");
    return path;
}

hisds appendPathComponent(hisds out, const char *s) {
    for (const char *p = s != nullptr ? s : ""; *p; p++)
        out = hi_sdscatlen(out, *p == '/' ? "_" : p, 1);
    return out;
}

// The snapshot file name of a master, without the directory.
hisds snapshotFileName(const clusterManagerNode *node) {
    hisds name = appendPathComponent(hi_sdsnew("vorn-node-"), node->ip);
    name = hi_sdscatprintf(name, "-%d-", node->port);
    name = appendPathComponent(name, node->name);
    return hi_sdscat(name, ".vdb");
}

} // namespace

hisds clusterManagerNodeGetJSON(const clusterManagerNode *node, unsigned long error_count) {
    hisds slots = clusterManagerNodeSlotsString(node);
    for (size_t i = 0; i < hi_sdslen(slots); i++)
        if (slots[i] == '-') slots[i] = ',';
    hisds flags = clusterManagerNodeFlagString(node);

    hisds json = hi_sdsnew("  {\n    \"name\": ");
    json = appendJSONString(json, node->name);
    json = hi_sdscat(json, ",\n    \"host\": ");
    json = appendJSONString(json, node->ip);
    json = hi_sdscatprintf(json, ",\n    \"port\": %d,\n    \"replicate\": ", node->port);
    if (node->replicate != nullptr)
        json = appendJSONString(json, node->replicate);
    else
        json = hi_sdscat(json, "null");
    json = hi_sdscatprintf(
        json, ",\n    \"slots\": [%s],\n    \"slots_count\": %d,\n    \"flags\": ", slots,
        node->slots_count);
    json = appendJSONString(json, flags);
    json = hi_sdscatprintf(json, ",\n    \"current_epoch\": %" PRIu64, node->current_epoch);
    if (error_count > 0)
        json = hi_sdscatprintf(json, ",\n    \"cluster_errors\": %lu", error_count);
    json = appendOpenSlots(json, "migrating", node->migrating, node->migrating_count);
    json = appendOpenSlots(json, "importing", node->importing, node->importing_count);
    json = hi_sdscat(json, "\n  }");
    hi_sdsfree(slots);
    hi_sdsfree(flags);
    return json;
}

hisds clusterManagerGetNodeVDBFilename(const clusterManagerNode *node, const char *backup_dir) {
    hisds name = snapshotFileName(node);
    hisds path = hi_sdscatsds(backupDirPrefix(backup_dir), name);
    hi_sdsfree(name);
    return path;
}

int clusterManagerCommandBackup(int argc, char **argv) {
    (void)argc;
    if (!clusterManagerLoadInfoFromArgs(1, argv)) return 0;

    int no_issues = clusterManagerCheckCluster(0);
    unsigned long error_count = 0;
    if (!no_issues && cluster_manager.errors != nullptr)
        error_count = listLength(cluster_manager.errors);
    const char *backup_dir = argv[1];

    // The new set is written beside the one the directory holds and takes
    // its place only when complete: a backup that fails leaves the directory
    // as it was.
    clusterBackupDir dir;
    if (!dir.open(backup_dir) || !everyMasterLoaded() || !dir.stage()) {
        clusterManagerLogErr("[ERR] Failed to back cluster!\n");
        return 0;
    }

    hisds json = hi_sdsnew("[\n");
    bool first = true, saved = true;
    long long masters = 0;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (n->replicate == nullptr) masters++;
    });
    clusterManagerProgressStart(CLUSTER_MANAGER_PROGRESS_MASTERS, masters);
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (!first) json = hi_sdscat(json, ",\n");
        first = false;
        hisds obj = clusterManagerNodeGetJSON(n, error_count);
        json = hi_sdscatsds(json, obj);
        hi_sdsfree(obj);
        if (n->replicate != nullptr) return true;
        clusterManagerLogInfo(">>> Node %s:%d -> Saving VDB...\n", n->ip, n->port);
        fflush(stdout);
        hisds name = snapshotFileName(n);
        saved = saveNodeSnapshot(n, dir.stagedPath(name).c_str());
        hi_sdsfree(name);
        if (saved) clusterManagerProgressStep();
        return saved;
    });
    clusterManagerProgressEnd();
    json = hi_sdscat(json, "\n]");
    if (!saved) {
        hi_sdsfree(json);
        clusterManagerLogErr("[ERR] Failed to back cluster!\n");
        return 0;
    }

    hisds path = hi_sdscat(backupDirPrefix(backup_dir), "nodes.json");
    fflush(stdout);
    clusterManagerLogInfo("Saving cluster configuration to: %s\n", path);
    std::string staged = dir.stagedPath("nodes.json");
    bool written = writeWholeFile(staged.c_str(), json, hi_sdslen(json));
    if (!written) fprintf(stderr, "%s: %s\n", staged.c_str(), strerror(errno));
    hi_sdsfree(json);
    if (!written || !dir.commit()) {
        clusterManagerLogErr("Could not save nodes to: %s\n", path);
        clusterManagerLogOk("[ERR] Failed to back cluster!\n");
        hi_sdsfree(path);
        return 0;
    }
    hi_sdsfree(path);
    if (!no_issues)
        clusterManagerLogWarn("*** Cluster seems to have some problems, please be aware of it if "
                              "you're going to restore this backup.\n");
    clusterManagerLogOk("[OK] Backup created into: %s\n", backup_dir);
    return 1;
}
