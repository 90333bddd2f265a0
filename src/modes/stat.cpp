// --stat: one line of server figures per interval, read from INFO with
// getLongInfoField. INFO goes through reconnectingVornCommand, so the table
// carries on across a server restart.
#include "modes/stat.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/config.h"
#include "cli/connection.h"
#include "modes/info_field.h"
#include "support/util_time.h"

void bytesToHuman(char *s, int64_t n, size_t bufsize) {
    if (bufsize == 0) return;
    const char *sign = n < 0 ? "-" : "";
    // The magnitude as unsigned, so that the most negative count has one.
    uint64_t mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const double k = 1024.0;
    double d = static_cast<double>(mag);
    if (mag < 1024)
        snprintf(s, bufsize, "%s%" PRIu64 "B", sign, mag);
    else if (mag < 1024ULL * 1024)
        snprintf(s, bufsize, "%s%.2fK", sign, d / k);
    else if (mag < 1024ULL * 1024 * 1024)
        snprintf(s, bufsize, "%s%.2fM", sign, d / (k * k));
    else if (mag < 1024ULL * 1024 * 1024 * 1024)
        snprintf(s, bufsize, "%s%.2fG", sign, d / (k * k * k));
    else if (mag < 1024ULL * 1024 * 1024 * 1024 * 1024)
        snprintf(s, bufsize, "%s%.2fT", sign, d / (k * k * k * k));
    else
        snprintf(s, bufsize, "%s%.2fP", sign, d / (k * k * k * k * k));
}

int64_t infoKeyspaceKeys(const char *info) {
    // Every "db<N>:keys=" line counts, however many databases the server has.
    int64_t sum = 0;
    for (const char *p = strstr(info, "db"); p != nullptr; p = strstr(p + 2, "db")) {
        bool line_start = p == info || p[-1] == '\n';
        const char *q = p + 2;
        while (*q >= '0' && *q <= '9')
            q++;
        if (!line_start || q == p + 2 || strncmp(q, ":keys=", 6) != 0) continue;
        // However large the counts a server claims, the total stays at the
        // end of the range instead of wrapping to a negative number.
        int64_t keys = strtoll(q + 6, nullptr, 10);
        if (__builtin_add_overflow(sum, keys, &sum)) sum = keys < 0 ? INT64_MIN : INT64_MAX;
    }
    return sum;
}

namespace {

// An absent field reads as the not-found value; the child code counts it as 0.
int64_t flag(const char *info, const char *field) {
    int64_t v = getLongInfoField(info, field);
    return v == INT64_MIN ? 0 : v;
}

const char *childName(int64_t code) {
    switch (code) {
    case 1:
        return "SAVE";
    case 2:
        return "AOF";
    case 3:
        return "SAVE+AOF";
    case 4:
        return "LOAD";
    default:
        return "";
    }
}

// The increase of the request count since the previous row; the first row
// has none. A total that went down (a restarted server, CONFIG RESETSTAT)
// counts from zero again.
long requestsDelta(long r, long previous, bool first_row) {
    if (first_row || r == LONG_MIN || previous == LONG_MIN) return 0;
    return r >= previous ? r - previous : r;
}

// What the server's child process is doing, as childName reads it.
int64_t childCode(const char *info) {
    // Fields are matched by their whole name: the server names its
    // snapshot child vdb_bgsave_in_progress, older ones without the prefix.
    int64_t saving = getLongInfoField(info, "vdb_bgsave_in_progress");
    if (saving == INT64_MIN) saving = flag(info, "bgsave_in_progress");
    return 4 * flag(info, "loading") + 2 * flag(info, "aof_rewrite_in_progress") + saving;
}

// The --json form of one row: the same figures as numbers, a field that
// INFO does not have as null.
void statPrintJson(const char *info, bool first_row, long *requests) {
    auto field = [info](const char *name) {
        int64_t v = getLongInfoField(info, name);
        return v == INT64_MIN ? std::string("null") : std::to_string(v);
    };
    long r = static_cast<long>(getLongInfoField(info, "total_commands_processed"));
    long delta = requestsDelta(r, *requests, first_row);
    *requests = r;
    int64_t code = childCode(info);
    printf("{\"keys\":%lld,\"used_memory\":%s,\"clients\":%s,\"blocked\":%s,"
           "\"requests\":%s,\"requests_delta\":%ld,\"connections\":%s,\"child\":\"%s\"}\n",
           (long long)infoKeyspaceKeys(info), field("used_memory").c_str(),
           field("connected_clients").c_str(), field("blocked_clients").c_str(),
           field("total_commands_processed").c_str(), delta,
           field("total_connections_received").c_str(), childName(code));
    fflush(stdout);
}

} // namespace

void statMode(void) {
    // One row a second unless -i says otherwise.
    const long long interval_us = config.interval != 0 ? config.interval : 1000000;
    long requests = 0;
    bool first_row = true;
    int rows = 0;
    char buf[64];

    for (;;) {
        vornReply *reply = reconnectingVornCommand(context, "INFO");
        if (reply->type == VORN_REPLY_ERROR) {
            printf("ERROR: %s\n", reply->str);
            exit(1);
        }
        // Anything but text would show as rows of made-up figures.
        if (reply->type != VORN_REPLY_STRING && reply->type != VORN_REPLY_VERB) {
            printf("ERROR: INFO replied with something other than text\n");
            exit(1);
        }
        const char *info = reply->str;

        if (config.output == OUTPUT_JSON) {
            statPrintJson(info, first_row, &requests);
            first_row = false;
            freeReplyObject(reply);
            sleepMicros(config.interval);
            continue;
        }

        if ((rows++ % 20) == 0) {
            printf("------- data ------ --------------------- load -------------------- - child "
                   "-\n"
                   "keys       mem      clients blocked requests            connections          "
                   "\n");
        }

        snprintf(buf, sizeof(buf), "%ld", static_cast<long>(infoKeyspaceKeys(info)));
        printf("%-11s", buf);

        int64_t mem = getLongInfoField(info, "used_memory");
        if (mem == INT64_MIN)
            snprintf(buf, sizeof(buf), "-");
        else
            bytesToHuman(buf, mem, sizeof(buf));
        printf("%-8s", buf);

        snprintf(buf, sizeof(buf), "%ld",
                 static_cast<long>(getLongInfoField(info, "connected_clients")));
        printf(" %-8s", buf);
        snprintf(buf, sizeof(buf), "%ld",
                 static_cast<long>(getLongInfoField(info, "blocked_clients")));
        printf("%-8s", buf);

        long r = static_cast<long>(getLongInfoField(info, "total_commands_processed"));
        long delta = requestsDelta(r, requests, first_row);
        snprintf(buf, sizeof(buf), "%ld (+%ld)", r, delta);
        printf("%-19s", buf);
        requests = r;
        first_row = false;

        snprintf(buf, sizeof(buf), "%ld",
                 static_cast<long>(getLongInfoField(info, "total_connections_received")));
        printf(" %-12s", buf);

        printf("%s\n", childName(childCode(info)));
        fflush(stdout);

        freeReplyObject(reply);
        sleepMicros(interval_us);
    }
}
