// SCAN walks of the current database. There is no reconnection here: a walk
// that loses its connection stops with an error instead of starting over.
#include "modes/keyspace.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/config.h"
#include "cli/connection.h"
#include "cli/json_string.h"
#include "modes/typed_walk.h"
#include "modes/walk_nodes.h"
#include "support/util_time.h"

namespace {

// Ends the walk (of this node, with --all-nodes) after the message; the
// reply it was about, if any, is freed first.
[[noreturn]] void fail(const char *msg, vornReply *reply = nullptr) {
    fputs(msg, stderr);
    freeReplyObject(reply);
    walkFail();
}

// A cursor is a decimal number and nothing else.
bool parseCursor(const vornReply *r, uint64_t *out) {
    // strtoull would wrap "-1" to the largest value, so a sign is refused first; errno catches
    // overflow and the end check trailing bytes or an embedded NUL.
    if (r->type != VORN_REPLY_STRING || r->len == 0 || r->str[0] == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(r->str, &end, 10);
    if (errno != 0 || end != r->str + r->len) return false;
    *out = v;
    return true;
}

} // namespace

void queueScan(uint64_t cursor) {
    char c[24], count[24];
    snprintf(c, sizeof(c), "%llu", (unsigned long long)cursor);
    snprintf(count, sizeof(count), "%lld", config.scan_count);
    const char *argv[6] = {"SCAN", c};
    size_t lens[6] = {4, strlen(c)};
    int argc = 2;
    if (config.pattern != nullptr) {
        argv[argc] = "MATCH";
        lens[argc++] = 5;
        argv[argc] = config.pattern;
        // Length taken from the sds, so a pattern with NUL bytes is sent whole.
        lens[argc++] = hi_sdslen(config.pattern);
    }
    // A count of 0 or less leaves COUNT out and the batch size to the server.
    if (config.scan_count > 0) {
        argv[argc] = "COUNT";
        lens[argc++] = 5;
        argv[argc] = count;
        lens[argc++] = strlen(count);
    }
    // Only buffered; the reply is read later, so other commands can be queued behind it.
    vornAppendCommandArgv(context, argc, argv, lens);
}

// On success *it holds the next cursor and the same reply is returned; any failure ends the walk.
vornReply *checkScanReply(vornReply *reply, uint64_t *it) {
    if (reply == nullptr) {
        cliPrintNoReply(context);
        walkFail();
    }
    if (reply->type == VORN_REPLY_ERROR) {
        fprintf(stderr, "SCAN error: %s\n", reply->str);
        fail("", reply);
    }
    if (reply->type != VORN_REPLY_ARRAY) fail("Non ARRAY response from SCAN!\n", reply);
    if (reply->elements != 2) fail("Invalid element count from SCAN!\n", reply);
    // The walk hands every key to later commands: a reply that is not a
    // cursor and a list of key strings stops it here.
    if (!parseCursor(reply->element[0], it)) fail("Invalid cursor from SCAN!\n", reply);
    const vornReply *keys = reply->element[1];
    if (keys->type != VORN_REPLY_ARRAY) fail("Non ARRAY key list from SCAN!\n", reply);
    for (size_t i = 0; i < keys->elements; i++)
        if (keys->element[i]->type != VORN_REPLY_STRING) fail("Non STRING key from SCAN!\n", reply);
    return reply;
}

namespace {

// Null unless vornGetReply succeeds; checkScanReply then ends the walk.
vornReply *readReply() {
    void *r = nullptr;
    return vornGetReply(context, &r) == VORN_OK ? static_cast<vornReply *>(r) : nullptr;
}

} // namespace

vornReply *sendScan(uint64_t *it) {
    queueScan(*it);
    return checkScanReply(readReply(), it);
}

void ScanWalk::start() {
    // config.scan_cursor, so a walk can resume from the cursor printWalkInterrupted reports.
    cursor = config.scan_cursor;
    current = sendScan(&cursor);
    scans = 1;
}

vornReply *ScanWalk::detach() {
    // The caller takes ownership; advance will no longer free it.
    vornReply *r = current;
    current = nullptr;
    return r;
}

void ScanWalk::drop() {
    if (next_queued) freeReplyObject(next);
    next = nullptr;
    next_queued = false;
}

void ScanWalk::queueNext() {
    // SCAN returned cursor 0, so the iteration is complete: nothing is queued and advance reports
    // the end.
    if (cursor == 0) return;
    // Counts SCANs sent, so the pause comes after every 100th.
    if (pause) scanPause(scans);
    queueScan(cursor);
    scans++;
    next_queued = true;
}

void ScanWalk::readNext() {
    // Must run after the replies to everything queued before queueNext have been read, since
    // replies come back in request order.
    if (next_queued) next = readReply();
}

bool ScanWalk::advance() {
    if (current) freeReplyObject(current);
    current = nullptr;
    // False when queueNext queued nothing.
    if (!next_queued) return false;
    next_queued = false;
    // Needs readNext first: a next still null is taken as a lost connection and ends the walk.
    current = checkScanReply(next, &cursor);
    next = nullptr;
    return true;
}

long long getDbSize(void) {
    vornReply *reply = static_cast<vornReply *>(vornCommand(context, "DBSIZE"));
    if (reply == nullptr) {
        cliPrintNoReply(context);
        walkFail();
    }
    if (reply->type == VORN_REPLY_ERROR) {
        fprintf(stderr, "Couldn't determine DBSIZE: %s\n", reply->str);
        fail("", reply);
    }
    if (reply->type != VORN_REPLY_INTEGER) fail("Non INTEGER response from DBSIZE!\n", reply);
    long long size = reply->integer;
    freeReplyObject(reply);
    return size;
}

void queueKeyCommand(std::initializer_list<const char *> before, const vornReply *key,
                     std::initializer_list<const char *> after) {
    // At most eight words in all: before, the key and after.
    const char *argv[8];
    size_t lens[8];
    int argc = 0;
    for (const char *w : before) {
        argv[argc] = w;
        lens[argc++] = strlen(w);
    }
    argv[argc] = key->str;
    // Sent by length, so a key with NUL bytes reaches the server whole.
    lens[argc++] = key->len;
    for (const char *w : after) {
        argv[argc] = w;
        lens[argc++] = strlen(w);
    }
    vornAppendCommandArgv(context, argc, argv, lens);
}

vornReply *readKeyReply(const char *what, const vornReply *key, bool quoted) {
    void *r = nullptr;
    if (vornGetReply(context, &r) == VORN_OK) return static_cast<vornReply *>(r);
    // The unquoted form stops at the key's first NUL byte.
    hisds name = quoted ? quotedKey(key) : hi_sdsnew(key->str);
    fprintf(stderr, "Error getting %s for key '%s' (%d: %s)\n", what, name, context->err,
            context->errstr);
    hi_sdsfree(name);
    walkFail();
}

hisds quotedKey(const vornReply *key) {
    hisds empty = hi_sdsempty();
    // hi_sdscatrepr escapes non-printable bytes; a failed allocation in either step ends the walk.
    hisds q = empty ? hi_sdscatrepr(empty, key->str, key->len) : nullptr;
    if (q == nullptr) fail("Failed to allocate memory for key!\n");
    return q;
}

hisds walkKeyName(const vornReply *key) {
    hisds q = quotedKey(key);
    if (!walkAllNodes()) return q;
    hisds named = hi_sdscatprintf(hi_sdsempty(), "%s %s", walkNodeLabel().c_str(), q);
    hi_sdsfree(q);
    return named;
}

double scanProgress(uint64_t sampled, long long total_keys) {
    // An empty or unknown total gives 100 once anything was sampled; otherwise 250 of 1000 gives
    // 25.0, and keys added during the walk can push it past 100.
    if (total_keys <= 0) return sampled ? 100.0 : 0.0;
    return 100 * static_cast<double>(sampled) / static_cast<double>(total_keys);
}

void printScanIntro(FILE *out, const char *first_line) {
    fprintf(out, "%s", first_line);
    fprintf(out, "# average sizes per key type.  You can use -i 0.1 to sleep 0.1 sec\n");
    fprintf(out, "# per 100 SCAN commands (not usually needed).\n\n");
}

void scanPause(uint64_t scans) {
    // With config.interval set, the sleep comes after SCANs 100, 200 and so on.
    if (scans % 100 == 0 && config.interval) sleepMicros(config.interval);
}

void *growKeyArray(void *array, uint32_t *capacity, size_t n, size_t elemsize) {
    // Grows to exactly n, keeping the contents; the capacity is 32-bit, so more than UINT32_MAX
    // elements end the walk like a failed realloc.
    if (n <= *capacity) return array;
    void *grown = n > UINT32_MAX ? nullptr : realloc(array, n * elemsize);
    if (grown == nullptr) fail("Failed to allocate storage for keys!\n");
    *capacity = static_cast<uint32_t>(n);
    return grown;
}

namespace {

// Set only by the SIGINT handler and read through walkInterrupted.
volatile sig_atomic_t walk_interrupted = 0;

void onWalkInterrupt(int) {
    walk_interrupted = 1;
    // A second Ctrl-C, while the batch in flight is still awaited, ends
    // the process at once.
    signal(SIGINT, SIG_DFL);
}

} // namespace

void walkInterruptInstall(void) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = onWalkInterrupt;
    sa.sa_flags = SA_RESTART; // the batch in flight completes
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
}

bool walkInterrupted(void) {
    return walk_interrupted != 0;
}

// In JSON mode stdout carries only the document, so progress lines go to stderr.
FILE *walkProgressStream(void) {
    return config.output == OUTPUT_JSON ? stderr : stdout;
}

void walkJsonString(std::string &out, const char *s, size_t len) {
    // cliJsonCatString quotes and escapes the bytes; the result is appended to out.
    hisds doc = cliJsonCatString(hi_sdsempty(), s, len);
    out.append(doc, hi_sdslen(doc));
    hi_sdsfree(doc);
}

void printWalkInterrupted(uint64_t cursor) {
    printf("\nInterrupted: the walk stopped at SCAN cursor %llu; resume with --cursor %llu\n",
           (unsigned long long)cursor, (unsigned long long)cursor);
}

void scanMode(void) {
    walkNodesOpen();
    // The queue step is empty: no per-key queries ride along, and each batch's keys are only
    // printed.
    auto print = [](const TypedBatch &b) {
        const vornReply *keys = b.keys;
        for (size_t j = 0; j < keys->elements; j++) {
            const vornReply *key = keys->element[j];
            // JSON: one JSON string per line; standard: the quoted form; any other output: the raw
            // bytes.
            if (config.output == OUTPUT_JSON) {
                std::string doc;
                walkJsonString(doc, key->str, key->len);
                printf("%s\n", doc.c_str());
            } else if (config.output == OUTPUT_STANDARD) {
                hisds q = quotedKey(key);
                printf("%s\n", q);
                hi_sdsfree(q);
            } else {
                // The whole name, NUL bytes included.
                fwrite(key->str, 1, key->len, stdout);
                putchar('\n');
            }
        }
    };
    // --scan lists keys without the -i pause of the other walks.
    keyWalk([](const TypedBatch &) {}, print, false);
    exit(walkExitStatus(false));
}
