#include "modes/eval.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/command.h"
#include "cli/config.h"
#include "cli/connection.h"
#include "cli/repl.h"
#include "hivorn/hivorn.h"

namespace {

// The largest script file read: the server takes no request argument beyond
// 512 MiB, and a device such as /dev/zero never ends.
constexpr size_t kMaxScriptBytes = 512u * 1024 * 1024;

// The whole file, byte for byte; a file that cannot be opened ends the
// process.
hisds readScript(const char *path) {
    FILE *fp = fopen(path, "r");
    if (fp == nullptr) {
        fprintf(stderr, "Can't open file '%s': %s\n", path, strerror(errno));
        exit(1);
    }
    hisds script = hi_sdsempty();
    char buf[1024 * 16];
    size_t nread;
    while ((nread = fread(buf, 1, sizeof(buf), fp)) != 0) {
        if (hi_sdslen(script) + nread > kMaxScriptBytes) {
            fclose(fp);
            hi_sdsfree(script);
            fprintf(stderr, "Can't read file '%s': a script is at most 512 MiB\n", path);
            exit(1);
        }
        // Doubling: beyond a megabyte the string alone would grow by one
        // megabyte at a time, copying the whole script each time.
        size_t len = hi_sdslen(script);
        if (hi_sdsavail(script) < nread)
            script =
                hi_sdsMakeRoomFor(script, std::min(std::max(len, nread), kMaxScriptBytes - len));
        script = hi_sdscatlen(script, buf, nread);
    }
    bool failed = ferror(fp) != 0;
    int saved = errno;
    fclose(fp);
    if (failed) {
        // A directory opens but cannot be read: sending part of a script
        // would run something else than the file says.
        fprintf(stderr, "Can't read file '%s': %s\n", path, strerror(saved));
        hi_sdsfree(script);
        exit(1);
    }
    return script;
}

// Asks the server to debug the next script. A refusal ends the session:
// the script would otherwise run undebugged, and the console's commands go
// to the server as commands.
bool startDebugging() {
    auto *reply = static_cast<vornReply *>(
        vornCommand(context, config.eval_ldb_sync ? "SCRIPT DEBUG sync" : "SCRIPT DEBUG yes"));
    if (reply == nullptr) {
        cliPrintNoReply(context);
        return false;
    }
    bool ok = reply->type != VORN_REPLY_ERROR;
    if (!ok) fprintf(stderr, "SCRIPT DEBUG failed: %s\n", reply->str);
    freeReplyObject(reply);
    return ok;
}

} // namespace

std::vector<hisds> evalRequest(hisds script, int argc, char **argv) {
    std::vector<hisds> req;
    req.reserve(static_cast<size_t>(argc) + 3);
    req.push_back(hi_sdsnew("EVAL"));
    req.push_back(script);
    req.push_back(nullptr); // the key count, known at the end
    bool got_comma = false;
    int keys = 0;
    for (int j = 0; j < argc; j++) {
        if (!got_comma && strcmp(argv[j], ",") == 0) {
            got_comma = true;
            continue;
        }
        req.push_back(hi_sdsnew(argv[j]));
        if (!got_comma) keys++;
    }
    req[2] = hi_sdscatprintf(hi_sdsempty(), "%d", keys);
    return req;
}

int evalMode(int argc, char **argv) {
    int retval = 0;
    for (;;) {
        if (config.eval_ldb) {
            printf("Lua debugging session started, please use:\n"
                   "quit    -- End the session.\n"
                   "restart -- Restart the script in debug mode again.\n"
                   "help    -- Show Lua script debugging commands.\n\n");
        }
        hisds script = readScript(config.eval);

        if (config.eval_ldb && !startDebugging()) {
            hi_sdsfree(script);
            return 1;
        }

        std::vector<hisds> req = evalRequest(script, argc, argv);
        const int eval_ldb = config.eval_ldb;
        retval = issueCommand(static_cast<int>(req.size()), req.data());
        for (hisds w : req)
            hi_sdsfree(w);

        if (!eval_ldb) break;
        if (!config.eval_ldb) {
            // The server ended the session before it began; its next reply
            // says why.
            printf("Eval debugging session can't start:\n");
            cliReadReply(0);
            break;
        }

        strncpy(config.prompt, "lua debugger> ", sizeof(config.prompt));
        repl(); // returns for "restart" only
        cliConnect(CC_FORCE);
        printf("\n");
    }
    return retval;
}
