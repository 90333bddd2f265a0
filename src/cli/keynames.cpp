#include "cli/keynames.h"

#include <cctype>
#include <cstring>
#include <poll.h>
#include <set>
#include <string>
#include <string_view>
#include <strings.h>
#include <vector>

#include "cli/config.h"
#include "cli/connection.h"
#include "cli/help.h"
#include "support/util_time.h"

namespace {

// Enough for any session typed by hand; a huge KEYS reply must not make
// the shell hold a copy of the key space.
constexpr size_t kMaxSeenKeys = 10000;
// The server lookup: one SCAN step of this many slots, given up after this
// long so that Tab never holds the typing up noticeably.
constexpr const char *kScanCount = "1000";
constexpr long long kLookupBudgetMs = 200;

std::set<std::string> seen;

void remember(const char *name, size_t len) {
    if (seen.size() < kMaxSeenKeys) seen.emplace(name, len);
}

bool keyWord(std::string_view w) {
    static const char *const names[] = {"key",       "destkey", "newkey",
                                        "sourcekey", "source",  "destination"};
    for (const char *n : names)
        if (w == n) return true;
    return w.substr(0, 4) == "key|"; // "key|\"\"": a key, or none
}

// The command entry that the first words name, the longest one winning
// ("MEMORY USAGE" over a learnt "MEMORY"); null for none.
const helpEntry *commandOf(int argc, hisds *argv) {
    const helpEntry *found = nullptr;
    for (int i = 0; i < helpEntriesLen; i++) {
        const helpEntry &e = helpEntries[i];
        if (e.type != CLI_HELP_COMMAND || e.argc > argc) continue;
        if (found != nullptr && found->argc >= e.argc) continue;
        bool match = true;
        for (int j = 0; j < e.argc && match; j++)
            match = strcasecmp(e.argv[j], argv[j]) == 0;
        if (match) found = &e;
    }
    return found;
}

bool allDigits(const char *s) {
    if (*s == '\0') return false;
    for (; *s; s++)
        if (!isdigit(static_cast<unsigned char>(*s))) return false;
    return true;
}

void rememberStrings(const vornReply *r) {
    if (r == nullptr) return;
    if (r->type == VORN_REPLY_STRING) {
        remember(r->str, r->len);
    } else if (r->type == VORN_REPLY_ARRAY || r->type == VORN_REPLY_SET) {
        for (size_t i = 0; i < r->elements && seen.size() < kMaxSeenKeys; i++)
            if (r->element[i]->type == VORN_REPLY_STRING)
                remember(r->element[i]->str, r->element[i]->len);
    }
}

// A glob that matches the prefix literally, then anything.
std::string prefixPattern(const std::string &prefix) {
    std::string p;
    for (char c : prefix) {
        if (strchr("*?[]\\", c) != nullptr) p += '\\';
        p += c;
    }
    return p + "*";
}

// The connection is left with a reply still to come: it is dropped, and
// the next command opens a new one, as after a lost connection.
void dropConnection() {
    vornFree(context);
    context = nullptr;
}

// One SCAN step on the current connection, bounded in time. Pushes that
// arrive meanwhile go to the connection's push handler.
void lookUpServer(const std::string &prefix, std::vector<std::string> &out) {
    if (!pref.keycompletion || context == nullptr || context->err || config.in_multi ||
        config.pubsub_mode || config.monitor_mode || config.eval_ldb)
        return;
    std::string pattern = prefixPattern(prefix);
    const char *argv[] = {"SCAN", "0", "MATCH", pattern.c_str(), "COUNT", kScanCount};
    size_t lens[6];
    for (int i = 0; i < 6; i++)
        lens[i] = strlen(argv[i]);
    if (vornAppendCommandArgv(context, 6, argv, lens) != VORN_OK) return;

    long long deadline = mstime() + kLookupBudgetMs;
    int done = 0;
    while (!done)
        if (vornBufferWrite(context, &done) != VORN_OK) return; // the next command reconnects

    void *raw = nullptr;
    for (;;) {
        if (vornReaderGetReply(context->reader, &raw) != VORN_OK) {
            __vornSetError(context, context->reader->err, context->reader->errstr);
            return;
        }
        if (raw != nullptr) {
            auto *r = static_cast<vornReply *>(raw);
            if (r->type != VORN_REPLY_PUSH || context->push_cb == nullptr) break;
            context->push_cb(context->privdata, raw);
            raw = nullptr;
            continue;
        }
        long long left = deadline - mstime();
        struct pollfd pfd = {context->fd, POLLIN, 0};
        if (left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            dropConnection();
            return;
        }
        if (vornBufferRead(context) != VORN_OK) return;
    }
    auto *r = static_cast<vornReply *>(raw);
    if (r->type == VORN_REPLY_ARRAY && r->elements == 2 &&
        r->element[1]->type == VORN_REPLY_ARRAY) {
        const vornReply *keys = r->element[1];
        for (size_t i = 0; i < keys->elements; i++)
            if (keys->element[i]->type == VORN_REPLY_STRING)
                out.emplace_back(keys->element[i]->str, keys->element[i]->len);
    }
    freeReplyObject(r);
}

// A name as it must be typed: as is when it has nothing the splitter
// reads specially, else quoted.
std::string typedForm(const std::string &name) {
    bool plain = !name.empty();
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\') plain = false;
    if (plain) return name;
    hisds q = hi_sdscatrepr(hi_sdsempty(), name.data(), name.size());
    std::string s(q, hi_sdslen(q));
    hi_sdsfree(q);
    return s;
}

} // namespace

bool cliArgumentIsKey(const char *params, int index) {
    std::vector<std::string> fixed;  // the words before the first optional part
    std::vector<std::string> repeat; // "[key ...]" right after them: "key"
    const char *p = params;
    while (*p != '\0') {
        if (*p == ' ') {
            p++;
            continue;
        }
        if (*p != '[') {
            const char *end = strchr(p, ' ');
            size_t n = end != nullptr ? static_cast<size_t>(end - p) : strlen(p);
            fixed.emplace_back(p, n);
            p += n;
            continue;
        }
        // An optional part ends what is known, unless it is a plain
        // repetition, whose words then take every later position in turn.
        int depth = 0;
        const char *q = p;
        for (; *q != '\0'; q++) {
            if (*q == '[') depth++;
            if (*q == ']' && --depth == 0) break;
        }
        std::string inner(p + 1, static_cast<size_t>(q - p - (*q == ']' ? 1 : 0)));
        if (inner.find('[') == std::string::npos && inner.size() > 4 &&
            inner.compare(inner.size() - 4, 4, " ...") == 0) {
            std::string words = inner.substr(0, inner.size() - 4);
            size_t start = 0;
            while (start < words.size()) {
                size_t sp = words.find(' ', start);
                if (sp == std::string::npos) sp = words.size();
                if (sp > start) repeat.push_back(words.substr(start, sp - start));
                start = sp + 1;
            }
        }
        break;
    }
    if (fixed.size() == 1 && fixed[0] == "-") return false;
    if (index < 0) return false;
    auto i = static_cast<size_t>(index);
    if (i < fixed.size()) return keyWord(fixed[i]);
    if (repeat.empty()) return false;
    return keyWord(repeat[(i - fixed.size()) % repeat.size()]);
}

void cliNoteTypedKeys(int argc, hisds *argv) {
    const helpEntry *e = commandOf(argc, argv);
    if (e == nullptr) return;
    for (int i = e->argc; i < argc; i++)
        if (cliArgumentIsKey(e->org->params, i - e->argc)) remember(argv[i], hi_sdslen(argv[i]));
}

void cliNoteReplyKeys(int argc, hisds *argv, const vornReply *reply) {
    if (argc < 1 || reply == nullptr) return;
    const char *cmd = argv[0];
    if (!strcasecmp(cmd, "keys") || !strcasecmp(cmd, "randomkey")) {
        rememberStrings(reply);
    } else if (!strcasecmp(cmd, "scan")) {
        if (reply->type == VORN_REPLY_ARRAY && reply->elements == 2)
            rememberStrings(reply->element[1]);
    } else if (!strcasecmp(cmd, "cluster") && argc > 1 && !strcasecmp(argv[1], "getkeysinslot")) {
        rememberStrings(reply);
    }
}

bool cliCompleteKeyName(const char *buf, linenoiseCompletions *lc) {
    size_t len = strlen(buf);
    size_t start = len;
    while (start > 0 && !isspace(static_cast<unsigned char>(buf[start - 1])))
        start--;
    std::string before(buf, start);
    std::string prefix(buf + start, len - start);
    // A word with quotes or escapes in it is not completed.
    if (prefix.find_first_of("\"'\\") != std::string::npos) return false;

    int argc = 0;
    hisds *argv = hi_sdssplitargs(before.c_str(), &argc);
    if (argv == nullptr) return false;
    int first = argc > 1 && allDigits(argv[0]) ? 1 : 0; // a repeat count
    const helpEntry *e = commandOf(argc - first, argv + first);
    bool key = e != nullptr && cliArgumentIsKey(e->org->params, argc - first - e->argc);
    hi_sdsfreesplitres(argv, argc);
    if (!key) return false;

    std::set<std::string> names;
    for (auto it = seen.lower_bound(prefix);
         it != seen.end() && it->compare(0, prefix.size(), prefix) == 0; ++it)
        names.insert(*it);
    std::vector<std::string> found;
    lookUpServer(prefix, found);
    for (std::string &name : found)
        if (name.compare(0, prefix.size(), prefix) == 0) names.insert(std::move(name));
    for (const std::string &name : names)
        linenoiseAddCompletion(lc, (before + typedForm(name)).c_str());
    return true;
}

void cliForgetKeyNames(void) {
    seen.clear();
}
