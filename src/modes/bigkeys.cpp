// --bigkeys / --memkeys. Every SCAN batch costs one pipelined round trip of
// TYPE queries and one of size queries, whatever its length.
#include "modes/bigkeys.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "cli/config.h"
#include "cli/connection.h"
#include "cli/dict_types.h"
#include "modes/keyspace.h"
#include "modes/typed_walk.h"
#include "modes/walk_nodes.h"
#include "support/zmalloc.h"

// The name is left null in each template; typeinfo_add copies the template and gives the copy its
// own name, so the zeroed tallies and the null biggest key start fresh for every type in every
// table.
const typeinfo type_string = {nullptr, "STRLEN", "bytes", 0, 0, 0, nullptr};
const typeinfo type_list = {nullptr, "LLEN", "items", 0, 0, 0, nullptr};
const typeinfo type_set = {nullptr, "SCARD", "members", 0, 0, 0, nullptr};
const typeinfo type_hash = {nullptr, "HLEN", "fields", 0, 0, 0, nullptr};
const typeinfo type_zset = {nullptr, "ZCARD", "members", 0, 0, 0, nullptr};
const typeinfo type_stream = {nullptr, "XLEN", "entries", 0, 0, 0, nullptr};
// Types that TYPE reports but the table does not know get this template: with no size command,
// such keys are counted with size 0 unless --memkeys asks MEMORY USAGE, which works for any type.
const typeinfo type_other = {nullptr, nullptr, "?", 0, 0, 0, nullptr};

namespace {

// Frees the record and, with its name, the table key (the same string).
void type_free(void *privdata, void *val) {
    (void)privdata;
    // The name is also the table key, so freeing it here is why the table's key destructor is
    // null; freeing both would free the string twice.
    typeinfo *info = static_cast<typeinfo *>(val);
    if (info->biggest_key) hi_sdsfree(info->biggest_key);
    hi_sdsfree(info->name);
    zfree(info);
}

} // namespace

dictType typeinfoDictType = {
    dictSdsHash,       // hash function
    nullptr,           // key dup
    nullptr,           // val dup
    dictSdsKeyCompare, // key compare
    nullptr,           // key destructor (the value destructor frees the name)
    type_free,         // val destructor
};

// On a failed dictAdd (the name is already present) the new record is freed and null is returned,
// so a caller must be ready for a null type.
typeinfo *typeinfo_add(dict *types, const char *name, const typeinfo *type_template) {
    typeinfo *info = static_cast<typeinfo *>(zmalloc(sizeof(typeinfo)));
    *info = *type_template;
    info->name = hi_sdsnew(name);
    if (dictAdd(types, info->name, info) != DICT_OK) {
        type_free(nullptr, info);
        return nullptr;
    }
    return info;
}

// Only the six known types are entered up front; readKeyTypes adds others as the server reports
// them.
dict *typeinfoDictCreate(void) {
    dict *types = dictCreate(&typeinfoDictType, nullptr);
    typeinfo_add(types, "string", &type_string);
    typeinfo_add(types, "list", &type_list);
    typeinfo_add(types, "set", &type_set);
    typeinfo_add(types, "hash", &type_hash);
    typeinfo_add(types, "zset", &type_zset);
    typeinfo_add(types, "stream", &type_stream);
    return types;
}

void queueKeyTypes(const vornReply *keys) {
    for (size_t i = 0; i < keys->elements; i++)
        queueKeyCommand({"TYPE"}, keys->element[i]);
}

// Replies are read in the order queueKeyTypes queued them, so types[i] belongs to
// keys->element[i].
void readKeyTypes(dict *types_dict, const vornReply *keys, typeinfo **types) {
    for (size_t i = 0; i < keys->elements; i++) {
        const vornReply *key = keys->element[i];
        vornReply *reply = readKeyReply("type", key);
        if (reply->type == VORN_REPLY_ERROR) {
            fprintf(stderr, "TYPE returned an error: %s\n", reply->str);
            freeReplyObject(reply);
            walkFail();
        }
        if (reply->type != VORN_REPLY_STATUS) {
            fprintf(stderr, "Invalid reply type (%d) for TYPE on key '%s'!\n", reply->type,
                    key->str);
            freeReplyObject(reply);
            walkFail();
        }
        // The table compares sds keys, so the reply text is copied into an sds just for the lookup
        // and freed at once.
        hisds typereply = hi_sdsnewlen(reply->str, reply->len);
        dictEntry *de = dictFind(types_dict, typereply);
        hi_sdsfree(typereply);
        typeinfo *type = nullptr;
        // A key deleted between SCAN and TYPE answers "none": it is neither found nor added,
        // types[i] stays null, and every later step skips it.
        if (de != nullptr)
            type = static_cast<typeinfo *>(dictGetVal(de));
        else if (strcmp(reply->str, "none") != 0)
            type = typeinfo_add(types_dict, reply->str, &type_other);
        types[i] = type;
        freeReplyObject(reply);
    }
}

// The next SCAN is queued behind the TYPE queries and read after them, so both travel in one round
// trip; reading in any other order would pair replies with the wrong requests.
void getKeyTypes(dict *types_dict, const vornReply *keys, typeinfo **types, ScanWalk *walk) {
    queueKeyTypes(keys);
    if (walk) walk->queueNext();
    readKeyTypes(types_dict, keys, types);
    if (walk) walk->readNext();
}

// This must queue a reply exactly when readKeySize will read one: both skip a null type, and
// without --memkeys both skip types with no size command.
void queueKeySize(const vornReply *key, const typeinfo *type, int memkeys,
                  unsigned memkeys_samples) {
    if (type == nullptr) return;
    if (!memkeys) {
        if (type->sizecmd) queueKeyCommand({type->sizecmd}, key);
    } else if (memkeys_samples == 0) {
        queueKeyCommand({"MEMORY", "USAGE"}, key);
    } else {
        // 16 bytes hold any unsigned value in decimal, at most 10 digits plus the terminator.
        char samples[16];
        snprintf(samples, sizeof(samples), "%u", memkeys_samples);
        queueKeyCommand({"MEMORY", "USAGE"}, key, {"SAMPLES", samples});
    }
}

uint64_t readKeySize(const vornReply *key, const typeinfo *type, int memkeys) {
    // Nothing was queued for these keys, so no reply is read; size 0 is returned.
    if (type == nullptr || (!type->sizecmd && !memkeys)) return 0;
    vornReply *reply = readKeyReply("size", key);
    uint64_t size = 0;
    // A negative size is no size: shown as unsigned it would top every
    // list.
    if (reply->type == VORN_REPLY_INTEGER && reply->integer >= 0) {
        size = static_cast<uint64_t>(reply->integer);
    } else {
        // The key changed type (or went away) after TYPE answered.
        const char *cmd = memkeys ? "MEMORY USAGE" : type->sizecmd;
        fprintf(stderr, "Warning:  %s on '%s' failed (may have changed type)\n", cmd, key->str);
    }
    freeReplyObject(reply);
    return size;
}

// All size queries of a batch are queued before any reply is read, which keeps a batch to one
// round trip.
void getKeySizes(const vornReply *keys, typeinfo **types, uint64_t *sizes, int memkeys,
                 unsigned memkeys_samples) {
    for (size_t i = 0; i < keys->elements; i++)
        queueKeySize(keys->element[i], types[i], memkeys, memkeys_samples);
    for (size_t i = 0; i < keys->elements; i++)
        sizes[i] = readKeySize(keys->element[i], types[i], memkeys);
}

namespace {

// A key name as it is, and its node (--all-nodes).
struct RawKey {
    // biggest_key holds the form walkKeyName prints; the JSON output escapes these raw bytes
    // itself.
    std::string key, node;
};

// The --json form of the summary: one document.
void printBigKeysJson(dict *types_dict, const std::unordered_map<typeinfo *, RawKey> &raw,
                      int memkeys, uint64_t sampled, uint64_t totlen, bool interrupted) {
    // The outer closing brace is printed after walkJsonEnd has appended its fields, e.g.
    // {"keys_sampled":3,...,"types":{"string":{"keys":2,...}}...}.
    std::string doc = "{\"keys_sampled\":" + std::to_string(sampled) +
                      ",\"total_key_length\":" + std::to_string(totlen) + ",\"types\":{";
    dictIterator *di = dictGetIterator(types_dict);
    dictEntry *de;
    bool first = true;
    while ((de = dictNext(di))) {
        typeinfo *type = static_cast<typeinfo *>(dictGetVal(de));
        if (!first) doc += ',';
        first = false;
        walkJsonString(doc, type->name, hi_sdslen(type->name));
        doc += ":{\"keys\":" + std::to_string(type->count) +
               ",\"total\":" + std::to_string(type->totalsize) + ",\"unit\":";
        // Under --memkeys every size is MEMORY USAGE, so the unit is bytes for all types.
        walkJsonString(doc, memkeys ? "bytes" : type->sizeunit,
                       strlen(memkeys ? "bytes" : type->sizeunit));
        doc += ",\"biggest\":";
        if (type->biggest_key) {
            doc += "{\"key\":";
            // An entry exists whenever biggest_key is set, because in JSON mode both are set in
            // the same branch of the accounting loop.
            const RawKey &k = raw.at(type);
            walkJsonString(doc, k.key);
            if (walkAllNodes()) {
                doc += ",\"node\":";
                walkJsonString(doc, k.node);
            }
            doc += ",\"size\":" + std::to_string(type->biggest) + "}";
        } else {
            doc += "null";
        }
        doc += '}';
    }
    dictReleaseIterator(di);
    doc += "}";
    walkJsonEnd(doc, interrupted);
    printf("%s}\n", doc.c_str());
}

} // namespace

// Types are found in one round trip per batch, sizes in a second, and each batch's totals are
// folded into the per-type records before the summary is printed as text or one JSON document;
// both forms end the process.
void findBigKeys(int memkeys, unsigned memkeys_samples) {
    const bool json = config.output == OUTPUT_JSON;
    FILE *progress = walkProgressStream();
    dict *types_dict = typeinfoDictCreate();
    walkNodesOpen();
    long long total_keys = walkDbSize();
    walkInterruptInstall();
    printScanIntro(progress, "\n# Scanning the entire keyspace to find biggest keys as well as\n");

    uint64_t sampled = 0, totlen = 0;
    std::unordered_map<typeinfo *, RawKey> biggest_raw; // for --json
    uint64_t *sizes = nullptr;
    uint32_t sizes_cap = 0;
    // typedKeyWalk calls this with each batch's types already known; account then reads the
    // replies in the same key order.
    auto queue = [&](const TypedBatch &b) {
        for (size_t i = 0; i < b.keys->elements; i++)
            queueKeySize(b.keys->element[i], b.types[i], memkeys, memkeys_samples);
    };
    auto account = [&](const TypedBatch &b) {
        double pct = scanProgress(sampled, total_keys);
        const vornReply *keys = b.keys;
        // The array is grown to hold at least this batch's length and reused across batches.
        sizes = static_cast<uint64_t *>(
            growKeyArray(sizes, &sizes_cap, keys->elements, sizeof(uint64_t)));
        for (size_t i = 0; i < keys->elements; i++)
            sizes[i] = readKeySize(keys->element[i], b.types[i], memkeys);

        for (size_t i = 0; i < keys->elements; i++) {
            typeinfo *type = b.types[i];
            // Vanished keys count toward neither the sample count nor the key-length total.
            if (type == nullptr) continue;
            const vornReply *key = keys->element[i];
            type->totalsize += sizes[i];
            type->count++;
            totlen += key->len;
            sampled++;
            // Strictly greater: on a tie the first key found stays, and since biggest starts at
            // zero, a type whose keys all have size 0 shows no biggest key.
            if (type->biggest < sizes[i]) {
                if (type->biggest_key) hi_sdsfree(type->biggest_key);
                type->biggest_key = walkKeyName(key);
                if (json) biggest_raw[type] = {std::string(key->str, key->len), walkNodeLabel()};
                fprintf(progress, "[%05.2f%%] Biggest %-6s found so far '%s' with %llu %s\n", pct,
                        type->name, type->biggest_key, (unsigned long long)sizes[i],
                        memkeys ? "bytes" : type->sizeunit);
                type->biggest = sizes[i];
            }
            // A progress line at each millionth counted key, e.g. 1000000, 2000000.
            if (sampled % 1000000 == 0)
                fprintf(progress, "[%05.2f%%] Sampled %llu keys so far\n", pct,
                        (unsigned long long)sampled);
        }
    };
    bool interrupted = typedKeyWalk(types_dict, queue, account);

    // sizes is released here, after the walk, since every batch reuses it.
    free(sizes);

    if (json) {
        printBigKeysJson(types_dict, biggest_raw, memkeys, sampled, totlen, interrupted);
        dictRelease(types_dict);
        // JSON mode ends here; the text summary below is not printed.
        exit(walkExitStatus(interrupted));
    }

    printf("\n-------- summary -------\n\n");
    printf("Sampled %llu keys in the keyspace!\n", (unsigned long long)sampled);
    // A non-zero totlen implies sampled is non-zero; e.g. 30 bytes over 3 keys gives avg len
    // 10.00.
    printf("Total key length in bytes is %llu (avg len %.2f)\n\n", (unsigned long long)totlen,
           totlen ? static_cast<double>(totlen) / static_cast<double>(sampled) : 0);

    dictIterator *di = dictGetIterator(types_dict);
    dictEntry *de;
    while ((de = dictNext(di))) {
        typeinfo *type = static_cast<typeinfo *>(dictGetVal(de));
        if (type->biggest_key)
            printf("Biggest %6s found '%s' has %llu %s\n", type->name, type->biggest_key,
                   (unsigned long long)type->biggest, memkeys ? "bytes" : type->sizeunit);
    }
    dictReleaseIterator(di);

    printf("\n");

    di = dictGetIterator(types_dict);
    while ((de = dictNext(di))) {
        typeinfo *type = static_cast<typeinfo *>(dictGetVal(de));
        // The type name gets a plain "s", e.g. "250 strings with 4000 bytes (25.00% of keys, avg
        // size 16.00)" for 250 of 1000 sampled keys; types added during the scan are listed too.
        printf("%llu %ss with %llu %s (%05.2f%% of keys, avg size %.2f)\n",
               (unsigned long long)type->count, type->name, (unsigned long long)type->totalsize,
               memkeys ? "bytes" : type->sizeunit,
               sampled ? 100 * static_cast<double>(type->count) / static_cast<double>(sampled) : 0,
               type->count ? static_cast<double>(type->totalsize) / static_cast<double>(type->count)
                           : 0);
    }
    dictReleaseIterator(di);

    dictRelease(types_dict);
    // The end note and exit status both reflect whether the walk was interrupted.
    walkPrintEnd(interrupted);
    exit(walkExitStatus(interrupted));
}
