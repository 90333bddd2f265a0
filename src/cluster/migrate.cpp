#include "cluster/migrate.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cli/config.h"
#include "cli/connection.h"
#include "cluster/log.h"
#include "cluster/options.h"
#include "cluster/pace.h"
#include "cluster/progress.h"
#include "cluster/reply_ptr.h"
#include "cluster/slot_ops.h"

namespace {

// The digest a node gives for a key it does not hold.
constexpr const char *kMissingDigest = "0000000000000000000000000000000000000000";

// A batch of keys as GETKEYSINSLOT returned it: an array of strings. Any
// other shape is not something a node can send, and is refused rather than
// half-used.
bool isKeyBatch(const vornReply *r) {
    if (r == nullptr || r->type != VORN_REPLY_ARRAY) return false;
    for (size_t i = 0; i < r->elements; i++)
        if (r->element[i]->type != VORN_REPLY_STRING) return false;
    return true;
}

// Argument vectors with binary-safe words; the words are owned here, the
// keys borrowed from the reply they came from.
class ArgVector {
  public:
    void add(std::string word) {
        owned_.push_back(std::move(word));
        refs_.push_back({nullptr, owned_.size() - 1});
    }
    void addBorrowed(const char *p, size_t len) { refs_.push_back({p, len}); }
    void addKeys(const std::vector<std::string_view> &keys) {
        for (std::string_view k : keys)
            addBorrowed(k.data(), k.size());
    }
    // Queues the command on ctx and reads its reply; null on I/O failure.
    clusterManagerReplyPtr run(vornContext *ctx) {
        if (!append(ctx)) return nullptr;
        return read(ctx);
    }
    bool append(vornContext *ctx) {
        std::vector<const char *> argv;
        std::vector<size_t> argvlen;
        for (const Ref &r : refs_) {
            if (r.ptr == nullptr) {
                argv.push_back(owned_[r.len].data());
                argvlen.push_back(owned_[r.len].size());
            } else {
                argv.push_back(r.ptr);
                argvlen.push_back(r.len);
            }
        }
        return vornAppendCommandArgv(ctx, static_cast<int>(argv.size()), argv.data(),
                                     argvlen.data()) == VORN_OK;
    }
    static clusterManagerReplyPtr read(vornContext *ctx) {
        void *raw = nullptr;
        if (vornGetReply(ctx, &raw) != VORN_OK) return nullptr;
        return clusterManagerReplyPtr(static_cast<vornReply *>(raw));
    }

  private:
    struct Ref {
        const char *ptr; // null: owned_[len]
        size_t len;
    };
    std::vector<std::string> owned_;
    std::vector<Ref> refs_;
};

clusterManagerReplyPtr getKeysInSlot(clusterManagerNode *node, int slot, int count) {
    return clusterManagerReplyPtr(static_cast<vornReply *>(
        vornCommand(node->context, "CLUSTER GETKEYSINSLOT %d %d", slot, count)));
}

hisds dotsFor(size_t n) {
    hisds d = hi_sdsempty();
    for (size_t i = 0; i < n; i++)
        d = hi_sdscatlen(d, ".", 1);
    return d;
}

using KeyBatch = std::vector<std::string_view>;

// The keys of a GETKEYSINSLOT reply, borrowed from it.
KeyBatch keysOf(const vornReply *keys) {
    KeyBatch v;
    for (size_t i = 0; i < keys->elements; i++)
        v.emplace_back(keys->element[i]->str, keys->element[i]->len);
    return v;
}

bool sameKeys(const KeyBatch &keys, const std::vector<std::string> &v) {
    if (keys.size() != v.size()) return false;
    for (size_t i = 0; i < v.size(); i++)
        if (keys[i] != v[i]) return false;
    return true;
}

// Queues MIGRATE of keys on the source's connection.
bool appendMigrate(clusterManagerNode *source, clusterManagerNode *target, const KeyBatch &keys,
                   int replace, int timeout) {
    ArgVector args;
    args.add("MIGRATE");
    args.add(target->ip);
    args.add(std::to_string(target->port));
    args.add("");
    args.add("0");
    args.add(std::to_string(timeout));
    if (replace) args.add("REPLACE");
    // The source authenticates with the target as we do; a user name alone
    // means no credentials at all.
    if (config.auth != nullptr) {
        if (config.user != nullptr) {
            args.add("AUTH2");
            args.add(config.user);
        } else {
            args.add("AUTH");
        }
        args.add(config.auth);
    }
    args.add("KEYS");
    args.addKeys(keys);
    return args.append(source->context);
}

// A batch asked for in the same write as a MIGRATE: the source answers it
// once the MIGRATE is through, so a batch costs one round trip, not two.
struct NextBatch {
    int slot;
    int count;
    clusterManagerReplyPtr keys; // the answer, after a MIGRATE that went through
};

clusterManagerReplyPtr migrateKeys(clusterManagerNode *source, clusterManagerNode *target,
                                   const KeyBatch &keys, int replace, int timeout, hisds *dots,
                                   NextBatch *next = nullptr) {
    if (dots != nullptr) *dots = dotsFor(keys.size());
    clusterManagerPaceWait(keys.size());
    clusterManagerReplyPtr r;
    bool asked = false;
    {
        // The source may spend the MIGRATE timeout on the target before it
        // answers; waiting less would lose its answer, and with it the reason.
        clusterManagerLongerWait wait(source, clusterManagerMigrateReplyTimeout(timeout));
        if (appendMigrate(source, target, keys, replace, timeout)) {
            asked = next != nullptr &&
                    vornAppendCommand(source->context, "CLUSTER GETKEYSINSLOT %d %d", next->slot,
                                      next->count) == VORN_OK;
            r = ArgVector::read(source->context);
        }
    }
    if (r == nullptr) {
        clusterManagerPrintNoReply(source);
        return r;
    }
    if (asked) {
        // Read even after a failed MIGRATE, so the connection is in step
        // again; only the batch after a MIGRATE that went through is used.
        clusterManagerReplyPtr k = ArgVector::read(source->context);
        if (r->type != VORN_REPLY_ERROR) next->keys = std::move(k);
    }
    return r;
}

// The value digests of keys on both nodes, one per key, in order. False,
// after logging a node's error reply, when either could not be read.
bool readDigests(clusterManagerNode *n1, clusterManagerNode *n2, const KeyBatch &keys,
                 std::vector<std::string> *d1, std::vector<std::string> *d2) {
    ArgVector args;
    args.add("DEBUG");
    args.add("DIGEST-VALUE");
    args.addKeys(keys);
    clusterManagerReplyPtr r1 = args.run(n1->context);
    if (r1 == nullptr) return false;
    clusterManagerReplyPtr r2 = args.run(n2->context);
    if (r2 == nullptr) return false;
    bool e1 = r1->type == VORN_REPLY_ERROR, e2 = r2->type == VORN_REPLY_ERROR;
    if (e1) clusterManagerPrintReplyError(n1, r1->str);
    if (e2) clusterManagerPrintReplyError(n2, r2->str);
    if (e1 || e2) return false;
    // One digest per key, each a string; anything else cannot be compared.
    for (const vornReply *r : {r1.get(), r2.get()}) {
        if (r->type != VORN_REPLY_ARRAY || r->elements != keys.size()) return false;
        for (size_t i = 0; i < keys.size(); i++)
            if (r->element[i]->type != VORN_REPLY_STRING &&
                r->element[i]->type != VORN_REPLY_STATUS)
                return false;
    }
    for (size_t i = 0; i < keys.size(); i++) {
        d1->emplace_back(r1->element[i]->str, r1->element[i]->len);
        d2->emplace_back(r2->element[i]->str, r2->element[i]->len);
    }
    return true;
}

// Whether two digests are of one key present on both nodes with different
// values.
bool digestsDiffer(const std::string &a, const std::string &b) {
    return a != kMissingDigest && b != kMissingDigest && a != b;
}

// The keys of batch present on both nodes with different values, with the
// serving node's copy kept: the target's stale copies are replaced (they go
// into retry with the others), or, when the target serves the slot, the
// source's stale copies are deleted. Every such key is reported with both
// digests. False when the values could not be compared or a deletion failed.
bool settleStaleCopies(clusterManagerNode *source, clusterManagerNode *target, int slot,
                       bool target_serves, const KeyBatch &batch, KeyBatch &retry) {
    std::vector<std::string> ds, dt;
    if (!readDigests(source, target, batch, &ds, &dt)) {
        clusterManagerLogErr("*** Value check failed!\n");
        return false;
    }
    retry.clear();
    std::vector<size_t> stale;
    for (size_t i = 0; i < batch.size(); i++) {
        if (digestsDiffer(ds[i], dt[i])) stale.push_back(i);
        if (!digestsDiffer(ds[i], dt[i]) || !target_serves) retry.push_back(batch[i]);
    }
    if (stale.empty()) return true;
    clusterManagerNode *kept = target_serves ? target : source;
    clusterManagerNode *dropped = target_serves ? source : target;
    clusterManagerLogWarn("*** %d key(s) of slot %d differ between %s:%d and %s:%d: the copy on "
                          "%s:%d, which serves the slot, is kept and the stale copy on %s:%d is "
                          "%s:\n",
                          static_cast<int>(stale.size()), slot, source->ip, source->port,
                          target->ip, target->port, kept->ip, kept->port, dropped->ip,
                          dropped->port, target_serves ? "deleted" : "replaced");
    std::vector<const char *> argv = {"DEL"};
    std::vector<size_t> argvlen = {3};
    for (size_t i : stale) {
        const std::string &kd = target_serves ? dt[i] : ds[i];
        const std::string &sd = target_serves ? ds[i] : dt[i];
        clusterManagerLogWarn("    - %.*s (kept %s, stale %s)\n", static_cast<int>(batch[i].size()),
                              batch[i].data(), kd.c_str(), sd.c_str());
        argv.push_back(batch[i].data());
        argvlen.push_back(batch[i].size());
    }
    if (!target_serves) return true;
    // The source imports the slot from its owner now: ASKING lets it act
    // on the slot's keys.
    clusterManagerReplyPtr asking(static_cast<vornReply *>(vornCommand(source->context, "ASKING")));
    void *raw = nullptr;
    if (asking != nullptr && vornAppendCommandArgv(source->context, static_cast<int>(argv.size()),
                                                   argv.data(), argvlen.data()) == VORN_OK)
        vornGetReply(source->context, &raw);
    clusterManagerReplyPtr del(static_cast<vornReply *>(raw));
    if (del == nullptr || del->type == VORN_REPLY_ERROR) {
        if (del == nullptr)
            clusterManagerPrintNoReply(source);
        else
            clusterManagerPrintReplyError(source, del->str);
        return false;
    }
    return true;
}

void printDots(hisds dots) {
    if (dots == nullptr) return;
    printf("%s", dots);
    fflush(stdout);
}

void setErr(hisds *err, const vornReply *r) {
    if (err == nullptr || r == nullptr || r->type != VORN_REPLY_ERROR) return;
    hi_sdsfree(*err);
    *err = hi_sdsnewlen(r->str, r->len);
}

int compareKeysValues(clusterManagerNode *n1, clusterManagerNode *n2, const KeyBatch &keys,
                      list *diffs) {
    std::vector<std::string> d1, d2;
    if (!readDigests(n1, n2, keys, &d1, &d2)) return 0;
    for (size_t i = 0; i < keys.size(); i++)
        if (digestsDiffer(d1[i], d2[i]))
            listAddNodeTail(diffs, hi_sdsnewlen(keys[i].data(), keys[i].size()));
    return 1;
}

// The value check of a batch that met existing keys on the target: 1 when
// every key present on both nodes has the same value there, 0 after the
// report of the keys that differ or of why they could not be compared.
int checkBusyKeys(clusterManagerNode *source, clusterManagerNode *target, const KeyBatch &keys) {
    clusterManagerLogWarn("*** Checking key values on both nodes...\n");
    list *diffs = listCreate();
    int ok = 1;
    if (!compareKeysValues(source, target, keys, diffs)) {
        clusterManagerLogErr("*** Value check failed!\n");
        ok = 0;
    } else if (listLength(diffs) > 0) {
        clusterManagerLogErr("*** Found %d key(s) in both source node and target node having "
                             "different values.\n"
                             "    Source node: %s:%d\n"
                             "    Target node: %s:%d\n"
                             "    Keys(s):\n",
                             static_cast<int>(listLength(diffs)), source->ip, source->port,
                             target->ip, target->port);
        clusterManagerForEach<char>(diffs, [](char *k) { clusterManagerLogErr("    - %s\n", k); });
        clusterManagerLogErr("Please fix the above key(s) manually and try again or relaunch "
                             "the command \nwith --cluster-replace option to force key "
                             "overriding.\n");
        ok = 0;
    }
    clusterManagerReleaseSdsList(diffs);
    return ok;
}

// Tells every master that the target owns the slot now: all of them at
// once, then each answer in list order. A master that refuses stops the
// move with its reason; the others have taken the new owner already, which
// is where a fix would take them.
bool announceOwner(clusterManagerNode *target, int slot, hisds *err) {
    std::vector<clusterManagerNode *> told;
    clusterManagerForEachNode([&](clusterManagerNode *n) {
        if (flaggedSlave(n)) return true;
        if (n->context != nullptr &&
            vornAppendCommand(n->context, "CLUSTER SETSLOT %d node %s", slot, target->name) ==
                VORN_OK)
            cliFlushContext(n->context);
        told.push_back(n);
        return true;
    });
    bool ok = true;
    for (clusterManagerNode *n : told) {
        clusterManagerReplyPtr r;
        if (n->context != nullptr && !n->context->err) r = ArgVector::read(n->context);
        // Every answer is read, so that each connection stays in step, and
        // every refusal is told; the first one's text goes back.
        if (!clusterManagerCheckOwnerReply(n, r.get(), ok ? err : nullptr)) ok = false;
    }
    return ok;
}

} // namespace

int clusterManagerIsKeyBatch(const vornReply *r) {
    return isKeyBatch(r);
}

int clusterManagerAppendMigrate(clusterManagerNode *source, clusterManagerNode *target,
                                const vornReply *keys, int timeout) {
    return appendMigrate(source, target, keysOf(keys), 0, timeout);
}

int clusterManagerCheckOwnerReply(clusterManagerNode *node, const vornReply *r, hisds *err) {
    if (r == nullptr) {
        clusterManagerPrintNoReply(node);
        return 0;
    }
    if (r->type == VORN_REPLY_ERROR) {
        setErr(err, r);
        clusterManagerPrintReplyError(node, r->str);
        return 0;
    }
    return 1;
}

vornReply *clusterManagerMigrateKeysInReply(clusterManagerNode *source, clusterManagerNode *target,
                                            vornReply *reply, int replace, int timeout,
                                            hisds *dots) {
    return migrateKeys(source, target, keysOf(reply), replace, timeout, dots).release();
}

int clusterManagerCompareKeysValues(clusterManagerNode *n1, clusterManagerNode *n2,
                                    vornReply *keys_reply, list *diffs) {
    return compareKeysValues(n1, n2, keysOf(keys_reply), diffs);
}

int clusterManagerMigrateKeysInSlot(clusterManagerNode *source, clusterManagerNode *target,
                                    int slot, int timeout, int pipeline, int verbose, hisds *err,
                                    int opts, clusterManagerSlotBatch *first) {
    const bool do_fix = (opts & CLUSTER_MANAGER_OPT_FIX) != 0;
    const bool keep_target = (opts & CLUSTER_MANAGER_OPT_KEEP_TARGET) != 0;
    const bool do_replace =
        (cluster_manager_command.flags & CLUSTER_MANAGER_CMD_FLAG_REPLACE) != 0;
    pipeline = clusterManagerPacedBatch(pipeline);
    std::vector<std::string> moved; // the batch the last MIGRATE took
    NextBatch next{slot, pipeline, nullptr};
    for (;; first = nullptr) {
        // Keys left behind stay in the slot: ask for that many more.
        clusterManagerReplyPtr keys = first != nullptr     ? std::move(first->keys)
                                      : next.keys != nullptr ? std::move(next.keys)
                                                             : getKeysInSlot(source, slot, pipeline);
        if (keys == nullptr) {
            clusterManagerPrintNoReply(source);
            return 0;
        }
        if (keys->type == VORN_REPLY_ERROR) {
            setErr(err, keys.get());
            clusterManagerPrintReplyError(source, keys->str);
            return 0;
        }
        if (!isKeyBatch(keys.get())) {
            clusterManagerLogErr("[ERR] Node %s:%d gave an unexpected answer to "
                                 "CLUSTER GETKEYSINSLOT\n",
                                 source->ip, source->port);
            return 0;
        }
        KeyBatch batch = keysOf(keys.get());
        if (batch.size() > static_cast<size_t>(pipeline)) batch.resize(size_t(pipeline));
        if (batch.empty()) return 1;
        // Keys a successful MIGRATE took leave the source. A node offering
        // the very same batch again would keep this loop going forever.
        if (sameKeys(batch, moved)) {
            clusterManagerLogErr("[ERR] Node %s:%d still holds the keys it migrated; giving "
                                 "up on slot %d\n",
                                 source->ip, source->port, slot);
            return 0;
        }
        moved.assign(batch.begin(), batch.end());

        hisds dots = nullptr;
        clusterManagerReplyPtr migrate;
        if (first != nullptr && first->migrated) {
            migrate = std::move(first->migrate);
            if (verbose) dots = dotsFor(batch.size());
            if (migrate == nullptr) clusterManagerPrintNoReply(source);
        } else {
            migrate =
                migrateKeys(source, target, batch, 0, timeout, verbose ? &dots : nullptr, &next);
        }
        auto fail = [&](const vornReply *r) {
            if (r != nullptr && r->type == VORN_REPLY_ERROR) {
                setErr(err, r);
                printf("\n");
                clusterManagerPrintReplyError(source, r->str);
            }
            hi_sdsfree(dots);
            return 0;
        };
        if (migrate == nullptr) return fail(nullptr);
        if (migrate->type != VORN_REPLY_ERROR) {
            clusterManagerProgressKeys(static_cast<long long>(batch.size()));
            printDots(dots);
            hi_sdsfree(dots);
            continue;
        }

        // An error the source relays from the target names BUSYKEY after
        // its own prefix, so the whole text is searched.
        bool busy = strstr(migrate->str, "BUSYKEY") != nullptr;
        bool not_served = false;
        if (!busy) {
            hisds owner_err = nullptr;
            clusterManagerNode *owner = clusterManagerGetSlotOwner(source, slot, &owner_err);
            if (owner_err != nullptr) {
                clusterManagerPrintReplyError(source, owner_err);
                hi_sdsfree(owner_err);
            } else if (owner == nullptr) {
                not_served = true;
            }
        }
        if (!busy && !not_served) return fail(migrate.get());
        if (not_served && do_fix) {
            clusterManagerLogWarn("*** Slot was not served, setting owner to node %s:%d.\n",
                                  target->ip, target->port);
            clusterManagerSetSlot(source, target, slot, "node", nullptr);
        }
        KeyBatch retry = batch;
        if (busy) {
            clusterManagerLogWarn("\n*** Target key exists\n");
            if (do_fix) {
                // A repair: of two copies of a key, the one on the node that
                // serves the slot is what clients were given; the other one
                // is stale (a move whose answer was lost left it behind).
                if (!settleStaleCopies(source, target, slot, keep_target, batch, retry)) {
                    hi_sdsfree(dots);
                    return 0;
                }
            } else if (!do_replace && !checkBusyKeys(source, target, batch)) {
                hi_sdsfree(dots);
                return 0;
            }
            clusterManagerLogWarn("*** Replacing target keys...\n");
        }
        if (!retry.empty()) {
            migrate = migrateKeys(source, target, retry, busy, timeout, nullptr);
            if (migrate == nullptr || migrate->type == VORN_REPLY_ERROR) return fail(migrate.get());
        }
        clusterManagerProgressKeys(static_cast<long long>(batch.size()));
        printDots(dots);
        hi_sdsfree(dots);
    }
}

void clusterManagerReportStoppedMoves(clusterManagerNode *source, clusterManagerNode *target,
                                      int slot, int moved, int total) {
    clusterManagerLogErr("[ERR] Moving slot %d from %s:%d to %s:%d failed (see above); %d of %d "
                         "slot(s) were moved before it.\n",
                         slot, source->ip, source->port, target->ip, target->port, moved, total);
    clusterManagerLogErr("*** The slot may be left open: run %s to finish it, then move the "
                         "remaining slots again.\n",
                         clusterManagerFixCommand().c_str());
}

int clusterManagerMoveSlotBegin(clusterManagerNode *source, clusterManagerNode *target, int slot,
                                int opts, hisds *err, clusterManagerSlotBatch *first) {
    if (err != nullptr) *err = nullptr;
    const bool quiet = opts & CLUSTER_MANAGER_OPT_QUIET;
    const bool cold = opts & CLUSTER_MANAGER_OPT_COLD;
    if (!quiet) {
        printf("Moving slot %d from %s:%d to %s:%d: ", slot, source->ip, source->port, target->ip,
               target->port);
        fflush(stdout);
    }
    if (cold) return 1;
    // The error text goes back to the caller and is shown here too: a move
    // that stops before its first key says why.
    auto marked = [&](clusterManagerNode *n, const vornReply *r) {
        if (clusterManagerCheckVornReply(n, r, err)) return true;
        if (!quiet) printf("\n");
        if (err != nullptr && *err != nullptr) clusterManagerPrintReplyError(n, *err);
        return false;
    };
    clusterManagerReplyPtr r =
        clusterManagerNodeCommand(target, "CLUSTER SETSLOT %d importing %s", slot, source->name);
    if (!marked(target, r.get())) return 0;
    if (first == nullptr) {
        r = clusterManagerNodeCommand(source, "CLUSTER SETSLOT %d migrating %s", slot,
                                      target->name);
        return marked(source, r.get()) ? 1 : 0;
    }
    // The first batch of keys is asked for with the mark, which the source
    // handles first: one round trip less per slot.
    vornContext *c = source->context;
    if (vornAppendCommand(c, "CLUSTER SETSLOT %d migrating %s", slot, target->name) == VORN_OK &&
        vornAppendCommand(c, "CLUSTER GETKEYSINSLOT %d %d", slot,
                          clusterManagerPacedBatch(cluster_manager_command.pipeline)) == VORN_OK) {
        r = ArgVector::read(c);
        if (r != nullptr) first->keys = ArgVector::read(c);
    } else {
        r = nullptr;
    }
    if (!marked(source, r.get())) return 0;
    first->migrated = false;
    return 1;
}

int clusterManagerMoveSlot(clusterManagerNode *source, clusterManagerNode *target, int slot,
                           int opts, hisds *err) {
    const bool quiet = opts & CLUSTER_MANAGER_OPT_QUIET;
    const bool cold = opts & CLUSTER_MANAGER_OPT_COLD;
    clusterManagerSlotBatch first;
    if (!clusterManagerMoveSlotBegin(source, target, slot, opts, err, &first)) return 0;
    const clusterManagerCommand &cmd = cluster_manager_command;
    // A cold move asks for its first batch in the transfer.
    int ok = clusterManagerMigrateKeysInSlot(source, target, slot, cmd.timeout, cmd.pipeline,
                                             (opts & CLUSTER_MANAGER_OPT_VERBOSE) != 0, err, opts,
                                             cold ? nullptr : &first);
    if (!quiet) printf("\n");
    if (!ok) return 0;
    if (!cold && !announceOwner(target, slot, err)) return 0;
    if (opts & CLUSTER_MANAGER_OPT_UPDATE) {
        source->slots[slot] = 0;
        target->slots[slot] = 1;
    }
    return 1;
}
