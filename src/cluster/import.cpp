#include "cluster/import.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/config.h"
#include "cli/connection.h"
#include "cluster/check.h"
#include "cluster/log.h"
#include "cluster/options.h"
#include "cluster/pace.h"
#include "cluster/topology.h"
#include "modes/info_field.h"
#include "support/crc16.h"

namespace {

using ReplyPtr = clusterManagerReplyPtr;

constexpr int kScanCount = 1000;

// The owner of every slot: the first loaded master, in list order, that owns
// it; null for a slot nobody owns.
using SlotOwnerMap = std::array<clusterManagerNode *, CLUSTER_MANAGER_SLOTS>;

std::unique_ptr<SlotOwnerMap> buildSlotOwnerMap(void) {
    auto owners = std::make_unique<SlotOwnerMap>();
    owners->fill(nullptr);
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if ((n->flags & CLUSTER_MANAGER_FLAG_SLAVE) || n->slots_count == 0) return;
        for (int s = 0; s < CLUSTER_MANAGER_SLOTS; s++)
            if (n->slots[s] && (*owners)[s] == nullptr) (*owners)[s] = n;
    });
    return owners;
}

// The MIGRATE request for one key, every word but the owner and the key
// fixed for the whole import: host, port, key, database 0, timeout, the
// cluster's credentials, then COPY before REPLACE.
class MigrateCommand {
  public:
    MigrateCommand() {
        const clusterManagerCommand &cmd = cluster_manager_command;
        words_ = {"MIGRATE", "", "", "", "0", std::to_string(cmd.timeout)};
        if (config.auth != nullptr) {
            if (config.user != nullptr) {
                words_.push_back("AUTH2");
                words_.push_back(config.user);
            } else {
                words_.push_back("AUTH");
            }
            words_.push_back(config.auth);
        }
        if (cmd.flags & CLUSTER_MANAGER_CMD_FLAG_COPY) words_.push_back("COPY");
        if (cmd.flags & CLUSTER_MANAGER_CMD_FLAG_REPLACE) words_.push_back("REPLACE");
    }

    vornReply *send(vornContext *c, const clusterManagerNode *owner, const char *key,
                    size_t keylen) {
        words_[1] = owner->ip;
        words_[2] = std::to_string(owner->port);
        words_[3].assign(key, keylen);
        return clusterManagerCommandWords(c, words_);
    }

  private:
    std::vector<std::string> words_;
};

void printSourceError(const char *ip, int port, const char *err) {
    clusterManagerLogErr("Source %s:%d replied with error:\n%s\n", ip, port, err);
}

// Checks a source reply: a missing one (the connection's error printed) or
// an error reply (logged) fails.
bool sourceReplyOk(vornContext *src, const char *ip, int port, const vornReply *r) {
    if (r == nullptr) {
        fprintf(stderr, "Error: %s\n", src->errstr[0] ? src->errstr : "no reply");
        return false;
    }
    if (r->type == VORN_REPLY_ERROR) {
        printSourceError(ip, port, r->str);
        return false;
    }
    return true;
}

// The next cursor and the keys of a SCAN reply, or false for a reply of any
// other shape: a source that answers nonsense ends the import instead of
// being read out of bounds.
bool parseScanReply(const vornReply *r, unsigned long long *cursor, const vornReply **keys) {
    if (r->type != VORN_REPLY_ARRAY || r->elements < 2) return false;
    const vornReply *c = r->element[0];
    if (c->type == VORN_REPLY_STRING) {
        char *end = nullptr;
        *cursor = strtoull(c->str, &end, 10);
        if (end == c->str || *end != '\0') return false;
    } else if (c->type == VORN_REPLY_INTEGER) {
        *cursor = static_cast<unsigned long long>(c->integer);
    } else {
        return false;
    }
    *keys = r->element[1];
    if ((*keys)->type != VORN_REPLY_ARRAY) return false;
    for (size_t i = 0; i < (*keys)->elements; i++)
        if ((*keys)->element[i]->type != VORN_REPLY_STRING) return false;
    return true;
}

// 1 when the connection's database holds the key, 0 when it does not, -1
// when that cannot be told (a broken connection or an odd reply).
int keyExists(vornContext *c, const char *key, size_t len) {
    if (c == nullptr || c->err) return -1;
    const char *argv[] = {"EXISTS", key};
    const size_t lens[] = {6, len};
    ReplyPtr r(clusterManagerCommandArgv(c, 2, argv, lens));
    if (r == nullptr || r->type != VORN_REPLY_INTEGER) return -1;
    return r->integer > 0 ? 1 : 0;
}

// What an import that stopped has done and what is left: the keys it moved
// (or copied), where the key it stopped at is now, and how to go on.
void reportStoppedImport(unsigned long long done, vornContext *src, const vornReply *key,
                         const clusterManagerNode *owner) {
    bool copy = cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_COPY;
    hisds msg = hi_sdscatprintf(hi_sdsempty(),
                                "[ERR] Import stopped: %llu keys %s to the cluster (each listed "
                                "above with OK)",
                                done, copy ? "copied" : "moved");
    if (key != nullptr && owner != nullptr) {
        int on_src = keyExists(src, key->str, key->len);
        int on_dst = keyExists(owner->context, key->str, key->len);
        msg = hi_sdscat(msg, "; key ");
        msg = hi_sdscatlen(msg, key->str, key->len);
        if (on_src == 1 && on_dst == 0)
            msg = hi_sdscat(msg, ", where it stopped, is still on the source only");
        else if (on_src == 1 && on_dst == 1)
            msg = hi_sdscatprintf(msg,
                                  ", where it stopped, is on the source and on %s:%d (compare "
                                  "the two copies)",
                                  owner->ip, owner->port);
        else if (on_src == 0 && on_dst == 1)
            msg = hi_sdscatprintf(msg, ", where it stopped, has moved to %s:%d", owner->ip,
                                  owner->port);
        else if (on_src == 0 && on_dst == 0)
            msg = hi_sdscatprintf(msg, ", where it stopped, is neither on the source nor on %s:%d",
                                  owner->ip, owner->port);
        else
            msg = hi_sdscatprintf(msg,
                                  ", where it stopped, may be on the source, on %s:%d or on both",
                                  owner->ip, owner->port);
    }
    clusterManagerLogErr("%s.\n", msg);
    hi_sdsfree(msg);
    if (copy)
        clusterManagerLogWarn("*** The source still holds every key; a new run stops at the "
                              "first key already copied unless --cluster-replace is given.\n");
    else
        clusterManagerLogWarn("*** Every key not listed with OK is still on the source; run the "
                              "import again to move the rest.\n");
}

// Walks the source's keys and migrates each to the master of its slot. A
// failure stops the walk and says what moved and what is left.
int migrateAllKeys(vornContext *src, const char *ip, int port) {
    std::unique_ptr<SlotOwnerMap> owners = buildSlotOwnerMap();
    MigrateCommand migrate;
    unsigned long long cursor = 0, done = 0;
    do {
        ReplyPtr reply(
            static_cast<vornReply *>(vornCommand(src, "SCAN %llu COUNT %d", cursor, kScanCount)));
        const vornReply *keys = nullptr;
        if (!sourceReplyOk(src, ip, port, reply.get())) {
            reportStoppedImport(done, src, nullptr, nullptr);
            return 0;
        }
        if (!parseScanReply(reply.get(), &cursor, &keys)) {
            clusterManagerLogErr("[ERR] Source %s:%d sent a malformed SCAN reply\n", ip, port);
            reportStoppedImport(done, src, nullptr, nullptr);
            return 0;
        }
        for (size_t i = 0; i < keys->elements; i++) {
            const vornReply *key = keys->element[i];
            int slot = clusterManagerKeyHashSlot(key->str, key->len);
            clusterManagerNode *owner = (*owners)[slot];
            if (owner == nullptr) {
                clusterManagerLogErr("[ERR] No master owns slot %d\n", slot);
                reportStoppedImport(done, src, nullptr, nullptr);
                return 0;
            }
            printf("Migrating ");
            fwrite(key->str, 1, key->len, stdout);
            printf(" to %s:%d: ", owner->ip, owner->port);
            clusterManagerPaceWait(1);
            ReplyPtr r(migrate.send(src, owner, key->str, key->len));
            if (!sourceReplyOk(src, ip, port, r.get())) {
                reportStoppedImport(done, src, key, owner);
                return 0;
            }
            clusterManagerLogOk("OK\n");
            done++;
        }
    } while (cursor != 0);
    return 1;
}

} // namespace

int clusterManagerKeyHashSlot(const char *key, size_t keylen) {
    size_t s, e;
    for (s = 0; s < keylen; s++)
        if (key[s] == '{') break;
    if (s == keylen) return crc16(key, static_cast<int>(keylen)) & 0x3fff;
    for (e = s + 1; e < keylen; e++)
        if (key[e] == '}') break;
    // No closing brace, or an empty tag: the whole key counts.
    if (e == keylen || e == s + 1) return crc16(key, static_cast<int>(keylen)) & 0x3fff;
    return crc16(key + s + 1, static_cast<int>(e - s - 1)) & 0x3fff;
}

int clusterManagerCommandImport(int argc, char **argv) {
    char *ip = nullptr;
    int port = 0;
    if (!getClusterHostFromCmdArgs(argc, argv, &ip, &port)) {
        clusterManagerPrintInvalidArgs();
        return 0;
    }
    clusterManagerCommand &cmd = cluster_manager_command;
    if (cmd.from == nullptr) {
        fprintf(stderr, "[ERR] Option '--cluster-from' is required for subcommand 'import'.\n");
        return 0;
    }
    char *src_ip = nullptr;
    int src_port = 0;
    if (!getClusterHostFromCmdArgs(1, &cmd.from, &src_ip, &src_port)) {
        fprintf(stderr, "[ERR] Invalid --cluster-from host. You need to pass a valid address "
                        "(ie. 120.0.0.1:7000).\n");
        return 0;
    }
    clusterManagerLogInfo(">>> Importing data from %s:%d to cluster %s:%d\n", src_ip, src_port, ip,
                          port);
    clusterManagerNode *refnode = clusterManagerNewNode(ip, port);
    if (!clusterManagerLoadInfoFromNode(refnode)) return 0;
    if (!clusterManagerCheckCluster(0)) return 0;

    // The source may spend up to the timeout on each MIGRATE before it
    // answers; a source silent for twice as long is taken for hung instead
    // of being waited for forever.
    long long t = cmd.timeout;
    struct timeval tv = {static_cast<time_t>(t / 1000), static_cast<suseconds_t>(t % 1000 * 1000)};
    struct timeval reply_tv = {static_cast<time_t>(2 * t / 1000),
                               static_cast<suseconds_t>(2 * t % 1000 * 1000)};
    vornOptions options = {};
    VORN_OPTIONS_SET_TCP(&options, src_ip, src_port);
    options.options |= cliAddressFamilyOptions();
    options.connect_timeout = &tv;
    options.command_timeout = &reply_tv;
    std::unique_ptr<vornContext, void (*)(vornContext *)> src(vornConnectWithOptions(&options),
                                                              vornFree);
    if (src == nullptr || src->err) {
        fprintf(stderr, "Could not connect to Vorn at %s:%d: %s.\n", src_ip, src_port,
                src != nullptr ? src->errstr : "Out of memory");
        return 0;
    }
    if (cliAuth(src.get(), cmd.from_user, cmd.from_pass) != 0) return 0;

    ReplyPtr info(static_cast<vornReply *>(vornCommand(src.get(), "INFO")));
    if (!sourceReplyOk(src.get(), src_ip, src_port, info.get())) return 0;
    int64_t enabled = info->str != nullptr ? getLongInfoField(info->str, "cluster_enabled") : 0;
    if (enabled != 0 && enabled != INT64_MIN) {
        clusterManagerLogErr("[ERR] The source node should not be a cluster node.\n");
        return 0;
    }
    ReplyPtr size(static_cast<vornReply *>(vornCommand(src.get(), "DBSIZE")));
    if (!sourceReplyOk(src.get(), src_ip, src_port, size.get())) return 0;
    clusterManagerLogWarn("*** Importing %lld keys from DB 0\n", size->integer);

    return migrateAllKeys(src.get(), src_ip, src_port);
}
