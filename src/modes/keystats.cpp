// --keystats. Per key: TYPE, the type's size command and MEMORY USAGE, all
// pipelined through the typed walk (about one round trip per batch). What
// it keeps is bounded: two histograms per type, the top lists, and a
// pattern table of bounded size.
#include "modes/keystats.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "cli/config.h"
#include "modes/bigkeys.h"
#include "modes/histogram.h"
#include "modes/key_pattern.h"
#include "modes/keyspace.h"
#include "modes/typed_walk.h"
#include "modes/walk_nodes.h"

namespace {

constexpr size_t kTopPatterns = 20;

struct Biggest {
    std::string key;
    uint64_t value = 0;
    std::string node; // --all-nodes
};

struct TypeStats {
    std::string name;
    const char *unit = "?";
    uint64_t keys = 0;
    uint64_t total = 0;  // sizes, in unit
    uint64_t memory = 0; // bytes
    ValueHistogram sizes, mem;
    Biggest biggest, biggest_memory; // the first key of the largest value
};

struct TopEntry {
    uint64_t value;
    uint64_t seq; // order of discovery: ties keep the first key found
    std::string key;
    const TypeStats *type;
    std::string node; // --all-nodes
};

// The n entries of largest value; among equal values the earliest.
class TopKeys {
  public:
    explicit TopKeys(size_t n) : n_(n) {}
    void offer(uint64_t value, uint64_t seq, const char *key, size_t len, const TypeStats *type) {
        if (heap_.size() == n_ && !worse(heap_.front(), value, seq)) return;
        if (heap_.size() == n_) {
            std::pop_heap(heap_.begin(), heap_.end(), cmp);
            heap_.pop_back();
        }
        heap_.push_back({value, seq, std::string(key, len), type, walkNodeLabel()});
        std::push_heap(heap_.begin(), heap_.end(), cmp);
    }
    std::vector<TopEntry> sorted() const {
        std::vector<TopEntry> v = heap_;
        std::sort(v.begin(), v.end(), cmp);
        return v;
    }

  private:
    // a ranks before b: larger value, then found earlier. As a heap
    // comparator this keeps the lowest-ranked entry at the front.
    static bool cmp(const TopEntry &a, const TopEntry &b) {
        return a.value != b.value ? a.value > b.value : a.seq < b.seq;
    }
    static bool worse(const TopEntry &e, uint64_t value, uint64_t seq) {
        return value > e.value || (value == e.value && seq < e.seq);
    }
    size_t n_;
    std::vector<TopEntry> heap_;
};

struct KeyStats {
    uint64_t sampled = 0;
    uint64_t totlen = 0;
    uint64_t memory = 0;
    std::map<const typeinfo *, TypeStats> types;
    TopKeys top_memory, top_size;
    KeyPatternTable patterns;
    std::string delimiters;

    explicit KeyStats(size_t top) : top_memory(top), top_size(top) {}

    TypeStats &of(const typeinfo *type) {
        TypeStats &t = types[type];
        if (t.name.empty()) {
            t.name.assign(type->name, hi_sdslen(type->name));
            t.unit = type->sizeunit;
        }
        return t;
    }

    void add(const vornReply *key, const typeinfo *type, uint64_t size, uint64_t bytes) {
        TypeStats &t = of(type);
        uint64_t seq = sampled++;
        totlen += key->len;
        memory += bytes;
        t.keys++;
        t.total += size;
        t.memory += bytes;
        t.sizes.add(size);
        t.mem.add(bytes);
        if (size > t.biggest.value)
            t.biggest = {std::string(key->str, key->len), size, walkNodeLabel()};
        if (bytes > t.biggest_memory.value)
            t.biggest_memory = {std::string(key->str, key->len), bytes, walkNodeLabel()};
        top_memory.offer(bytes, seq, key->str, key->len, &t);
        if (type->sizecmd) top_size.offer(size, seq, key->str, key->len, &t);
        patterns.add(keyPattern(std::string_view(key->str, key->len), delimiters), bytes);
    }

    // Types that have keys, most memory first.
    std::vector<const TypeStats *> typeOrder() const {
        std::vector<const TypeStats *> v;
        for (const auto &kv : types)
            if (kv.second.keys) v.push_back(&kv.second);
        std::sort(v.begin(), v.end(), [](const TypeStats *a, const TypeStats *b) {
            return a->memory != b->memory ? a->memory > b->memory : a->name < b->name;
        });
        return v;
    }
};

const double kShownPercentiles[] = {50, 90, 99, 99.9};
const char *const kPercentileNames[] = {"p50", "p90", "p99", "p99.9"};

double share(uint64_t part, uint64_t whole) {
    return whole ? 100 * static_cast<double>(part) / static_cast<double>(whole) : 0;
}

// A name as the text report shows it: quoted, with --all-nodes after its
// node's address.
std::string quoted(const std::string &s, const std::string &node = std::string()) {
    hisds q = hi_sdscatrepr(hi_sdsempty(), s.data(), s.size());
    std::string out(q, hi_sdslen(q));
    hi_sdsfree(q);
    return node.empty() ? out : node + " " + out;
}

void printPercentiles(const ValueHistogram &h) {
    for (double p : kShownPercentiles)
        printf(" %10llu", (unsigned long long)h.percentile(p));
    printf(" %10llu\n", (unsigned long long)h.max());
}

void printText(const KeyStats &ks, size_t top) {
    printf("\n-------- summary -------\n\n");
    printf("Sampled %llu keys in the keyspace!\n", (unsigned long long)ks.sampled);
    printf("Total key length in bytes is %llu (avg len %.2f)\n", (unsigned long long)ks.totlen,
           ks.sampled ? static_cast<double>(ks.totlen) / static_cast<double>(ks.sampled) : 0);
    printf("Total memory of the sampled keys is %llu bytes\n", (unsigned long long)ks.memory);

    std::vector<const TypeStats *> order = ks.typeOrder();
    printf("\nSizes by type\n%-10s %10s %14s %-8s %10s %10s %10s %10s %10s\n", "type", "keys",
           "total", "unit", "p50", "p90", "p99", "p99.9", "max");
    for (const TypeStats *t : order) {
        printf("%-10s %10llu %14llu %-8s", t->name.c_str(), (unsigned long long)t->keys,
               (unsigned long long)t->total, t->unit);
        printPercentiles(t->sizes);
    }
    printf("\nMemory by type, in bytes\n%-10s %10s %14s %-8s %10s %10s %10s %10s %10s\n", "type",
           "keys", "total", "share", "p50", "p90", "p99", "p99.9", "max");
    for (const TypeStats *t : order) {
        printf("%-10s %10llu %14llu %7.2f%%", t->name.c_str(), (unsigned long long)t->keys,
               (unsigned long long)t->memory, share(t->memory, ks.memory));
        printPercentiles(t->mem);
    }

    printf("\n");
    for (const TypeStats *t : order) {
        if (t->biggest.value)
            printf("Biggest %6s by size is '%s' with %llu %s\n", t->name.c_str(),
                   quoted(t->biggest.key, t->biggest.node).c_str(),
                   (unsigned long long)t->biggest.value, t->unit);
        if (t->biggest_memory.value)
            printf("Biggest %6s by memory is '%s' with %llu bytes\n", t->name.c_str(),
                   quoted(t->biggest_memory.key, t->biggest_memory.node).c_str(),
                   (unsigned long long)t->biggest_memory.value);
    }

    printf("\nTop %zu keys by memory\n%14s %-10s %s\n", top, "bytes", "type", "key");
    for (const TopEntry &e : ks.top_memory.sorted())
        printf("%14llu %-10s %s\n", (unsigned long long)e.value, e.type->name.c_str(),
               quoted(e.key, e.node).c_str());
    printf("\nTop %zu keys by size\n%14s %-8s %-10s %s\n", top, "size", "unit", "type", "key");
    for (const TopEntry &e : ks.top_size.sorted())
        printf("%14llu %-8s %-10s %s\n", (unsigned long long)e.value, e.type->unit,
               e.type->name.c_str(), quoted(e.key, e.node).c_str());

    printf("\nTop %zu key patterns by memory\n%14s %8s %10s %s\n", kTopPatterns, "bytes", "share",
           "keys", "pattern");
    for (const KeyPatternTable::Row &r : ks.patterns.top(kTopPatterns))
        printf("%14llu %7.2f%% %10llu %s\n", (unsigned long long)r.bytes, share(r.bytes, ks.memory),
               (unsigned long long)r.keys, quoted(r.pattern).c_str());
    const KeyPatternTable::Row &other = ks.patterns.overflow();
    if (other.keys)
        printf("%14llu %7.2f%% %10llu (keys of patterns past the first %zu kinds)\n",
               (unsigned long long)other.bytes, share(other.bytes, ks.memory),
               (unsigned long long)other.keys, ks.patterns.size());
}

std::string jsonPercentiles(const ValueHistogram &h) {
    std::string out = "{";
    for (size_t i = 0; i < std::size(kShownPercentiles); i++)
        out += std::string("\"") + kPercentileNames[i] +
               "\":" + std::to_string(h.percentile(kShownPercentiles[i])) + ",";
    out += "\"max\":" + std::to_string(h.max()) + "}";
    return out;
}

// With --all-nodes, the node a key lives on.
void jsonNode(std::string &doc, const std::string &node) {
    if (!walkAllNodes()) return;
    doc += ",\"node\":";
    walkJsonString(doc, node);
}

void jsonBiggest(std::string &doc, const Biggest &b, const char *field) {
    if (!b.value) {
        doc += "null";
        return;
    }
    doc += "{\"key\":";
    walkJsonString(doc, b.key);
    jsonNode(doc, b.node);
    doc += std::string(",\"") + field + "\":" + std::to_string(b.value) + "}";
}

// A top list: key (and node), type, the value under `field`, and with
// with_unit the type's unit.
void jsonTop(std::string &doc, const TopKeys &top, const char *field, bool with_unit) {
    doc += "[";
    for (const TopEntry &e : top.sorted()) {
        doc += doc.back() == '[' ? "{\"key\":" : ",{\"key\":";
        walkJsonString(doc, e.key);
        jsonNode(doc, e.node);
        doc += ",\"type\":";
        walkJsonString(doc, e.type->name);
        doc += std::string(",\"") + field + "\":" + std::to_string(e.value);
        if (with_unit) {
            doc += ",\"unit\":";
            walkJsonString(doc, e.type->unit, strlen(e.type->unit));
        }
        doc += "}";
    }
    doc += "]";
}

void printJson(const KeyStats &ks, bool interrupted) {
    std::string doc = "{\"keys_sampled\":" + std::to_string(ks.sampled) +
                      ",\"total_key_length\":" + std::to_string(ks.totlen) +
                      ",\"total_memory\":" + std::to_string(ks.memory) + ",\"types\":{";
    bool first = true;
    for (const TypeStats *t : ks.typeOrder()) {
        if (!first) doc += ',';
        first = false;
        walkJsonString(doc, t->name);
        doc += ":{\"keys\":" + std::to_string(t->keys) + ",\"total\":" + std::to_string(t->total) +
               ",\"unit\":";
        walkJsonString(doc, t->unit, strlen(t->unit));
        doc += ",\"memory\":" + std::to_string(t->memory) +
               ",\"percentiles\":" + jsonPercentiles(t->sizes) +
               ",\"memory_percentiles\":" + jsonPercentiles(t->mem) + ",\"biggest\":";
        jsonBiggest(doc, t->biggest, "size");
        doc += ",\"biggest_memory\":";
        jsonBiggest(doc, t->biggest_memory, "bytes");
        doc += "}";
    }
    doc += "},\"top_memory\":";
    jsonTop(doc, ks.top_memory, "bytes", false);
    doc += ",\"top_size\":";
    jsonTop(doc, ks.top_size, "size", true);
    doc += ",\"patterns\":[";
    first = true;
    char pct[32];
    for (const KeyPatternTable::Row &r : ks.patterns.top(kTopPatterns)) {
        doc += first ? "{\"pattern\":" : ",{\"pattern\":";
        first = false;
        walkJsonString(doc, r.pattern);
        snprintf(pct, sizeof(pct), "%.2f", share(r.bytes, ks.memory));
        doc += ",\"keys\":" + std::to_string(r.keys) + ",\"bytes\":" + std::to_string(r.bytes) +
               ",\"share\":" + pct + "}";
    }
    const KeyPatternTable::Row &other = ks.patterns.overflow();
    doc += "],\"patterns_other\":{\"keys\":" + std::to_string(other.keys) +
           ",\"bytes\":" + std::to_string(other.bytes) + "}";
    walkJsonEnd(doc, interrupted);
    printf("%s}\n", doc.c_str());
}

} // namespace

void keyStatsMode(void) {
    const bool json = config.output == OUTPUT_JSON;
    const size_t top = config.keystats_top > 0 ? static_cast<size_t>(config.keystats_top) : 10;
    FILE *progress = walkProgressStream();
    dict *types_dict = typeinfoDictCreate();
    walkNodesOpen();
    long long total_keys = walkDbSize();
    walkInterruptInstall();
    printScanIntro(progress, "\n# Scanning the entire keyspace to find the sizes, memory and key\n"
                             "# patterns of every key type, the biggest keys and their\n");

    KeyStats ks(top);
    ks.delimiters = config.pattern_delimiters ? config.pattern_delimiters : ":";
    auto queue = [&](const TypedBatch &b) {
        for (size_t i = 0; i < b.keys->elements; i++) {
            queueKeySize(b.keys->element[i], b.types[i], 0, 0);
            queueKeySize(b.keys->element[i], b.types[i], 1, config.keystats_samples);
        }
    };
    auto account = [&](const TypedBatch &b) {
        double pct = scanProgress(ks.sampled, total_keys);
        for (size_t i = 0; i < b.keys->elements; i++) {
            const vornReply *key = b.keys->element[i];
            uint64_t size = readKeySize(key, b.types[i], 0);
            uint64_t bytes = readKeySize(key, b.types[i], 1);
            if (b.types[i] == nullptr) continue;
            ks.add(key, b.types[i], size, bytes);
            if (ks.sampled % 1000000 == 0)
                fprintf(progress, "[%05.2f%%] Sampled %llu keys so far\n", pct,
                        (unsigned long long)ks.sampled);
        }
    };
    bool interrupted = typedKeyWalk(types_dict, queue, account);

    if (json) {
        printJson(ks, interrupted);
    } else {
        printText(ks, top);
        walkPrintEnd(interrupted);
    }
    ks.types.clear();
    dictRelease(types_dict);
    exit(walkExitStatus(interrupted));
}
