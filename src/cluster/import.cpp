#include "cluster/import.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <poll.h>
#include <string>
#include <vector>

#include "cli/config.h"
#include "cli/connection.h"
#include "cluster/check.h"
#include "cluster/log.h"
#include "cluster/options.h"
#include "cluster/pace.h"
#include "cluster/progress.h"
#include "cluster/topology.h"
#include "modes/info_field.h"
#include "support/crc16.h"
#include "support/util_time.h"
#include "hivorn/read.h"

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

    // Queues, without reading its reply, one MIGRATE of every key of the
    // batch (the KEYS form: an empty key word, the keys after KEYS).
    bool append(vornContext *c, const clusterManagerNode *owner,
                const std::vector<std::string> &keys) {
        std::vector<std::string> words = words_;
        words[1] = owner->ip;
        words[2] = std::to_string(owner->port);
        words[3].clear();
        words.push_back("KEYS");
        words.insert(words.end(), keys.begin(), keys.end());
        std::vector<const char *> argv;
        std::vector<size_t> lens;
        for (const std::string &w : words) {
            argv.push_back(w.data());
            lens.push_back(w.size());
        }
        return vornAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) ==
               VORN_OK;
    }

  private:
    std::vector<std::string> words_;
};

using SourcePtr = std::unique_ptr<vornContext, void (*)(vornContext *)>;

// A connection to the source, authenticated; null after saying why not.
SourcePtr connectSource(const char *ip, int port) {
    const clusterManagerCommand &cmd = cluster_manager_command;
    // The source may spend up to the timeout on each MIGRATE before it
    // answers; a source silent for twice as long is taken for hung instead
    // of being waited for forever.
    long long t = cmd.timeout;
    struct timeval tv = {static_cast<time_t>(t / 1000), static_cast<suseconds_t>(t % 1000 * 1000)};
    struct timeval reply_tv = {static_cast<time_t>(2 * t / 1000),
                               static_cast<suseconds_t>(2 * t % 1000 * 1000)};
    vornOptions options = {};
    VORN_OPTIONS_SET_TCP(&options, ip, port);
    options.options |= cliAddressFamilyOptions();
    options.connect_timeout = &tv;
    options.command_timeout = &reply_tv;
    SourcePtr src(vornConnectWithOptions(&options), vornFree);
    if (src == nullptr || src->err) {
        fprintf(stderr, "Could not connect to Vorn at %s:%d: %s.\n", ip, port,
                src != nullptr ? src->errstr : "Out of memory");
        return SourcePtr(nullptr, vornFree);
    }
    if (cliAuth(src.get(), cmd.from_user, cmd.from_pass) != 0) return SourcePtr(nullptr, vornFree);
    return src;
}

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

// Appends to msg where a key of a MIGRATE that failed is now: " is still on
// the source only", " has moved to host:port" and so on.
hisds whereKeyIs(hisds msg, vornContext *src, const clusterManagerNode *owner, const char *key,
                 size_t len) {
    int on_src = keyExists(src, key, len);
    int on_dst = keyExists(owner->context, key, len);
    if (on_src == 1 && on_dst == 0) return hi_sdscat(msg, " is still on the source only");
    if (on_src == 1 && on_dst == 1)
        return hi_sdscatprintf(msg, " is on the source and on %s:%d (compare the two copies)",
                               owner->ip, owner->port);
    if (on_src == 0 && on_dst == 1)
        return hi_sdscatprintf(msg, " has moved to %s:%d", owner->ip, owner->port);
    if (on_src == 0 && on_dst == 0)
        return hi_sdscatprintf(msg, " is neither on the source nor on %s:%d", owner->ip,
                               owner->port);
    return hi_sdscatprintf(msg, " may be on the source, on %s:%d or on both", owner->ip,
                           owner->port);
}

void adviseAfterStop();

// What an import that stopped has done and what is left: the keys it moved
// (or copied), where the key it stopped at is now, and how to go on.
void reportStoppedImport(unsigned long long done, vornContext *src, const vornReply *key,
                         const clusterManagerNode *owner, bool advise = true) {
    bool copy = cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_COPY;
    hisds msg = hi_sdscatprintf(hi_sdsempty(),
                                "[ERR] Import stopped: %llu keys %s to the cluster (each listed "
                                "above with OK)",
                                done, copy ? "copied" : "moved");
    if (key != nullptr && owner != nullptr) {
        msg = hi_sdscat(msg, "; key ");
        msg = hi_sdscatlen(msg, key->str, key->len);
        msg = hi_sdscat(msg, ", where it stopped,");
        msg = whereKeyIs(msg, src, owner, key->str, key->len);
    }
    clusterManagerLogErr("%s.\n", msg);
    hi_sdsfree(msg);
    if (advise) adviseAfterStop();
}

void adviseAfterStop() {
    bool copy = cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_COPY;
    if (copy)
        clusterManagerLogWarn("*** The source still holds every key; a new run stops at the "
                              "first key already copied unless --cluster-replace is given.\n");
    else
        clusterManagerLogWarn("*** Every key not listed with OK is still on the source; run the "
                              "import again to move the rest.\n");
}

// "Migrating key to host:port: ", the start of a key's line.
void printMigrating(const char *key, size_t len, const clusterManagerNode *owner) {
    printf("Migrating ");
    fwrite(key, 1, len, stdout);
    printf(" to %s:%d: ", owner->ip, owner->port);
}

// One SCAN step of the source from *cursor: every key of the reply goes to
// fn (key, the master of its slot) until fn returns false. False when the
// step failed (after saying why) or fn stopped it.
template <typename Fn>
bool scanStep(vornContext *src, const char *ip, int port, const SlotOwnerMap &owners,
              unsigned long long *cursor, Fn fn) {
    ReplyPtr reply(
        static_cast<vornReply *>(vornCommand(src, "SCAN %llu COUNT %d", *cursor, kScanCount)));
    const vornReply *keys = nullptr;
    if (!sourceReplyOk(src, ip, port, reply.get())) return false;
    if (!parseScanReply(reply.get(), cursor, &keys)) {
        clusterManagerLogErr("[ERR] Source %s:%d sent a malformed SCAN reply\n", ip, port);
        return false;
    }
    for (size_t i = 0; i < keys->elements; i++) {
        const vornReply *key = keys->element[i];
        int slot = clusterManagerKeyHashSlot(key->str, key->len);
        clusterManagerNode *owner = owners[slot];
        if (owner == nullptr) {
            clusterManagerLogErr("[ERR] No master owns slot %d\n", slot);
            return false;
        }
        if (!fn(key, owner)) return false;
    }
    return true;
}

// Walks the source's keys and migrates each to the master of its slot. A
// failure stops the walk and says what moved and what is left.
int migrateAllKeys(vornContext *src, const char *ip, int port) {
    std::unique_ptr<SlotOwnerMap> owners = buildSlotOwnerMap();
    MigrateCommand migrate;
    unsigned long long cursor = 0, done = 0;
    // With --progress the status line stands for the key lines.
    const bool lines = !cluster_manager_command.progress;
    bool reported = false;
    auto migrateKey = [&](const vornReply *key, clusterManagerNode *owner) {
        if (lines) printMigrating(key->str, key->len, owner);
        clusterManagerPaceWait(1);
        ReplyPtr r(migrate.send(src, owner, key->str, key->len));
        if (!sourceReplyOk(src, ip, port, r.get())) {
            reportStoppedImport(done, src, key, owner);
            reported = true;
            return false;
        }
        if (lines) clusterManagerLogOk("OK\n");
        clusterManagerProgressStep();
        done++;
        return true;
    };
    do {
        if (!scanStep(src, ip, port, *owners, &cursor, migrateKey)) {
            if (!reported) reportStoppedImport(done, src, nullptr, nullptr);
            return 0;
        }
    } while (cursor != 0);
    return 1;
}

// The keys bound for one master in an import in batches: those waiting
// for a batch, and the batch the lane's own connection to the source is
// migrating now.
struct Lane {
    explicit Lane(clusterManagerNode *n) : owner(n) {}
    clusterManagerNode *owner;
    SourcePtr conn{nullptr, vornFree};
    std::vector<std::string> waiting;
    std::vector<std::string> sent;
    long long deadline = 0; // while a batch is out
    bool out = false;       // sent holds a batch not answered yet
    bool failed = false;
    clusterManagerReplyPtr reply; // of the batch that failed, when there was one
};

// The import with --cluster-pipeline: one MIGRATE of up to that many keys
// per master at a time, the batches to different masters side by side, each
// on a connection of its own to the source and all watched by one poll. The
// first batch that fails stops it: no batch starts, those out are waited
// for, and every key of a failed batch is looked up on both sides.
class BatchImport {
  public:
    BatchImport(vornContext *src, const char *ip, int port, int batch)
        : src_(src), ip_(ip), port_(port), batch_(clusterManagerPacedBatch(batch)),
          owners_(buildSlotOwnerMap()) {}

    int run() {
        bool scanned = false;
        for (;;) {
            while (!stopped_ && !scanned && !idleLaneFull() && waiting_ < waitingCap()) {
                if (!scanMore(&scanned)) stopped_ = true;
            }
            if (!stopped_) sendBatches(scanned);
            if (out_ == 0) {
                if (stopped_ || (scanned && waiting_ == 0)) break;
                continue;
            }
            waitForReplies();
        }
        if (!stopped_) return 1;
        report();
        return 0;
    }

  private:
    bool idleLaneFull() const {
        for (const auto &l : lanes_)
            if (!l->out && l->waiting.size() >= static_cast<size_t>(batch_)) return true;
        return false;
    }

    // Keys read ahead of the batches: enough to keep every lane busy.
    size_t waitingCap() const {
        return std::max<size_t>(2 * kScanCount, 4 * static_cast<size_t>(batch_) * lanes_.size());
    }

    bool scanMore(bool *scanned) {
        bool ok = scanStep(src_, ip_, port_, *owners_, &cursor_,
                           [this](const vornReply *key, clusterManagerNode *owner) {
                               laneOf(owner).waiting.emplace_back(key->str, key->len);
                               waiting_++;
                               return true;
                           });
        if (ok && cursor_ == 0) *scanned = true;
        return ok;
    }

    Lane &laneOf(clusterManagerNode *owner) {
        for (auto &l : lanes_)
            if (l->owner == owner) return *l;
        lanes_.push_back(std::make_unique<Lane>(owner));
        return *lanes_.back();
    }

    // Starts a batch on every idle lane with a full one (any keys at all
    // once the scan is over).
    void sendBatches(bool scanned) {
        for (auto &l : lanes_) {
            if (stopped_) return;
            if (l->out || l->waiting.empty()) continue;
            if (!scanned && l->waiting.size() < static_cast<size_t>(batch_)) continue;
            if (l->conn == nullptr) {
                l->conn = connectSource(ip_, port_);
                if (l->conn == nullptr) {
                    stopped_ = true;
                    return;
                }
            }
            size_t n = std::min(l->waiting.size(), static_cast<size_t>(batch_));
            l->sent.assign(std::make_move_iterator(l->waiting.begin()),
                           std::make_move_iterator(l->waiting.begin() + static_cast<long>(n)));
            l->waiting.erase(l->waiting.begin(), l->waiting.begin() + static_cast<long>(n));
            waiting_ -= n;
            clusterManagerPaceWait(n);
            vornContext *c = l->conn.get();
            bool ok = migrate_.append(c, l->owner, l->sent) && cliFlushContext(c);
            out_++;
            l->out = true;
            l->deadline = ustime() + 2LL * cluster_manager_command.timeout * 1000;
            if (!ok) batchDone(*l, nullptr);
        }
    }

    void waitForReplies() {
        std::vector<pollfd> fds;
        std::vector<Lane *> lanes;
        long long now = ustime(), wake = LLONG_MAX;
        for (auto &l : lanes_) {
            if (!l->out) continue;
            if (l->deadline <= now) {
                __vornSetError(l->conn.get(), VORN_ERR_TIMEOUT, "recv timeout");
                batchDone(*l, nullptr);
                continue;
            }
            wake = std::min(wake, l->deadline);
            fds.push_back({l->conn->fd, POLLIN, 0});
            lanes.push_back(l.get());
        }
        if (fds.empty()) return;
        int ms = static_cast<int>(std::min<long long>((wake - now + 999) / 1000, INT_MAX));
        if (poll(fds.data(), fds.size(), ms) <= 0) return;
        for (size_t i = 0; i < fds.size(); i++) {
            if (fds[i].revents == 0) continue;
            vornContext *c = lanes[i]->conn.get();
            void *raw = nullptr;
            if (vornBufferRead(c) != VORN_OK) {
                batchDone(*lanes[i], nullptr);
            } else if (vornReaderGetReply(c->reader, &raw) != VORN_OK) {
                __vornSetError(c, c->reader->err, c->reader->errstr);
                batchDone(*lanes[i], nullptr);
            } else if (raw != nullptr) {
                batchDone(*lanes[i], ReplyPtr(static_cast<vornReply *>(raw)));
            }
        }
    }

    void batchDone(Lane &l, ReplyPtr reply) {
        out_--;
        l.out = false;
        if (reply == nullptr || reply->type == VORN_REPLY_ERROR) {
            l.failed = true;
            l.reply = std::move(reply);
            stopped_ = true;
            return;
        }
        // With --progress the status line stands for the key lines.
        if (!cluster_manager_command.progress) {
            for (const std::string &key : l.sent) {
                printMigrating(key.data(), key.size(), l.owner);
                clusterManagerLogOk("OK\n");
            }
        }
        done_ += l.sent.size();
        clusterManagerProgressStep(static_cast<long long>(l.sent.size()));
        l.sent.clear();
    }

    // What moved, and for every failed batch where each of its keys is.
    void report() {
        for (auto &l : lanes_) {
            if (!l->failed) continue;
            vornContext *c = l->conn != nullptr ? l->conn.get() : src_;
            if (l->reply != nullptr)
                printSourceError(ip_, port_, l->reply->str);
            else
                fprintf(stderr, "Error: %s\n", c->errstr[0] ? c->errstr : "no reply");
        }
        reportStoppedImport(done_, src_, nullptr, nullptr, false);
        for (auto &l : lanes_) {
            if (!l->failed) continue;
            clusterManagerLogErr("*** The batch of %zu keys to %s:%d failed:\n", l->sent.size(),
                                 l->owner->ip, l->owner->port);
            for (const std::string &key : l->sent) {
                hisds line = hi_sdsnewlen(key.data(), key.size());
                line = whereKeyIs(line, src_, l->owner, key.data(), key.size());
                clusterManagerLogErr("    %s\n", line);
                hi_sdsfree(line);
            }
        }
        adviseAfterStop();
    }

    vornContext *src_;
    const char *ip_;
    int port_;
    int batch_;
    std::unique_ptr<SlotOwnerMap> owners_;
    MigrateCommand migrate_;
    std::vector<std::unique_ptr<Lane>> lanes_;
    unsigned long long cursor_ = 0, done_ = 0;
    size_t waiting_ = 0; // keys in the lanes' waiting lists
    int out_ = 0;        // batches sent and not answered yet
    bool stopped_ = false;
};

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

    SourcePtr src = connectSource(src_ip, src_port);
    if (src == nullptr) return 0;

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

    clusterManagerProgressStart(CLUSTER_MANAGER_PROGRESS_KEYS, size->integer);
    int ok = cmd.pipeline_given ? BatchImport(src.get(), src_ip, src_port, cmd.pipeline).run()
                                : migrateAllKeys(src.get(), src_ip, src_port);
    clusterManagerProgressEnd();
    return ok;
}
