// --hotkeys. The server refuses OBJECT FREQ unless it evicts by access
// frequency (an LFU maxmemory-policy); that refusal ends the walk.
#include "modes/hotkeys.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

#include "cli/config.h"
#include "cli/connection.h"
#include "modes/keyspace.h"
#include "modes/typed_walk.h"
#include "modes/walk_nodes.h"

// Only queues: nothing is read until readKeyFreqs, which takes the replies in this same key order.
void queueKeyFreqs(const vornReply *keys) {
    for (size_t i = 0; i < keys->elements; i++)
        queueKeyCommand({"OBJECT", "FREQ"}, keys->element[i]);
}

void readKeyFreqs(const vornReply *keys, uint64_t *freqs) {
    for (size_t i = 0; i < keys->elements; i++) {
        const vornReply *key = keys->element[i];
        vornReply *reply = readKeyReply("freq", key, true);
        // A key without a usable counter keeps 0, which findHotKeys never admits.
        freqs[i] = 0;
        // A negative counter is no frequency: shown as unsigned it would
        // be the hottest key.
        if (reply->type == VORN_REPLY_INTEGER && reply->integer >= 0) {
            freqs[i] = static_cast<uint64_t>(reply->integer);
        } else if (reply->type == VORN_REPLY_ERROR) {
            // An error reply ends the walk instead of giving every key 0.
            fprintf(stderr, "Error: %s\n", reply->str);
            freeReplyObject(reply);
            walkFail();
        } else {
            hisds q = quotedKey(key);
            fprintf(stderr, "Warning: OBJECT freq on '%s' failed (may have been deleted)\n", q);
            hi_sdsfree(q);
        }
        freeReplyObject(reply);
    }
}

// Order matters: the FREQ replies come back before the SCAN reply because they were queued first,
// and they are read in that order.
void getKeyFreqs(const vornReply *keys, uint64_t *freqs, ScanWalk *walk) {
    queueKeyFreqs(keys);
    if (walk) walk->queueNext();
    readKeyFreqs(keys, freqs);
    if (walk) walk->readNext();
}

int hotKeysAdmit(uint64_t *counters, hisds *hotkeys, uint64_t freq, hisds key) {
    // k ends as the number of slots whose counter is below freq; since counters ascend, those are
    // slots 0..k-1.
    int k = 0;
    while (k < HOTKEYS_SAMPLE && freq > counters[k])
        k++;
    if (k == 0) return -1;
    k--;
    // Slot 0 is replaced outright, and so is an empty slot (counter 0; with ascending counters
    // every slot below it is empty too).
    if (k == 0 || counters[k] == 0) {
        hi_sdsfree(hotkeys[k]);
    } else {
        // Full below the target: the coldest leaves, the rest move down.
        hi_sdsfree(hotkeys[0]);
        for (int j = 0; j < k; j++) {
            counters[j] = counters[j + 1];
            hotkeys[j] = hotkeys[j + 1];
        }
    }
    // E.g. slots 14 and 15 hold 5 and 9 and freq 7 arrives: k = 15, then 14; slots 1..14 move down
    // one, and 7 lands in 14, giving ..., 5, 7, 9.
    counters[k] = freq;
    hotkeys[k] = key;
    return k;
}

void findHotKeys(void) {
    const bool json = config.output == OUTPUT_JSON;
    FILE *progress = walkProgressStream();
    // Zero counters and null keys mark empty slots, which sit at the low end.
    uint64_t counters[HOTKEYS_SAMPLE] = {0};
    hisds hotkeys[HOTKEYS_SAMPLE] = {nullptr};
    // Keyed by the string's address, not its text: lookups use the very hisds stored in hotkeys.
    std::unordered_map<hisds, std::string> node_of; // with --all-nodes, for JSON
    uint64_t *freqs = nullptr;
    uint32_t freqs_cap = 0;
    uint64_t sampled = 0;

    walkNodesOpen();
    long long total_keys = walkDbSize();
    walkInterruptInstall();
    printScanIntro(progress, "\n# Scanning the entire keyspace to find hot keys as well as\n");

    auto queue = [](const TypedBatch &b) { queueKeyFreqs(b.keys); };
    auto account = [&](const TypedBatch &b) {
        // Taken once per batch, so progress lines show the share sampled before this batch.
        double pct = scanProgress(sampled, total_keys);
        const vornReply *keys = b.keys;
        freqs = static_cast<uint64_t *>(
            growKeyArray(freqs, &freqs_cap, keys->elements, sizeof(uint64_t)));
        readKeyFreqs(keys, freqs);
        for (size_t i = 0; i < keys->elements; i++) {
            sampled++;
            if (sampled % 1000000 == 0)
                fprintf(progress, "[%05.2f%%] Sampled %llu keys so far\n", pct,
                        (unsigned long long)sampled);
            // Checked before building the name: a counter not above the coldest slot cannot enter,
            // so no string is allocated for it.
            if (freqs[i] == 0 || freqs[i] <= counters[0]) continue;
            // In JSON the key is kept as it is, and quoted only for the
            // progress line; in text, with --all-nodes, its node comes first.
            const vornReply *key = keys->element[i];
            hisds q = json ? hi_sdsnewlen(key->str, key->len) : walkKeyName(key);
            int slot = hotKeysAdmit(counters, hotkeys, freqs[i], q);
            if (slot < 0) {
                hi_sdsfree(q);
                continue;
            }
            // Recorded after admission, under the address that now sits in hotkeys.
            if (json && walkAllNodes()) node_of[q] = walkNodeLabel();
            hisds shown = json ? walkKeyName(key) : q;
            fprintf(progress, "[%05.2f%%] Hot key '%s' found so far with counter %llu\n", pct,
                    shown, (unsigned long long)freqs[i]);
            if (json) hi_sdsfree(shown);
        }
    };
    // queue sends a batch's OBJECT FREQ requests and account reads them; the returned flag says
    // whether the walk was interrupted and goes to the end of the output and the exit status.
    bool interrupted = keyWalk(queue, account);

    free(freqs);

    if (json) {
        std::string doc = "{\"keys_sampled\":" + std::to_string(sampled) + ",\"hotkeys\":[";
        bool first = true;
        // Hottest first; empty slots are skipped, but every slot's string is freed.
        for (int i = HOTKEYS_SAMPLE - 1; i >= 0; i--) {
            if (counters[i] > 0 && hotkeys[i] != nullptr) {
                if (!first) doc += ',';
                first = false;
                doc += "{\"key\":";
                walkJsonString(doc, hotkeys[i], hi_sdslen(hotkeys[i]));
                if (walkAllNodes()) {
                    doc += ",\"node\":";
                    walkJsonString(doc, node_of[hotkeys[i]]);
                }
                doc += ",\"counter\":" + std::to_string(counters[i]) + "}";
            }
            hi_sdsfree(hotkeys[i]);
        }
        doc += "]";
        walkJsonEnd(doc, interrupted);
        printf("%s}\n", doc.c_str());
        exit(walkExitStatus(interrupted));
    }

    // Text output lists the same slots hottest first, with names already quoted and, under
    // --all-nodes, led by their node.
    printf("\n-------- summary -------\n\n");
    printf("Sampled %llu keys in the keyspace!\n", (unsigned long long)sampled);
    for (int i = HOTKEYS_SAMPLE - 1; i >= 0; i--) {
        if (counters[i] > 0 && hotkeys[i] != nullptr)
            printf("hot key found with counter: %llu\tkeyname: %s\n",
                   (unsigned long long)counters[i], hotkeys[i]);
        hi_sdsfree(hotkeys[i]);
    }
    walkPrintEnd(interrupted);
    exit(walkExitStatus(interrupted));
}
