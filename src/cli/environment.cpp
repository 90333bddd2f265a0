/*
 * Reads start-up input for the client. It fills config.auth from the environment only when the
 * command line left it unset, and drains standard input into one growing string. It resolves
 * per-user file paths from an override variable or HOME, and reads a password with linenoise's
 * masked echo switched on only around that one read.
 */
#include "cli/environment.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cli/config.h"
#include "lineedit/linenoise.h"

void cliReadEnv(void) {
    const char *auth = getenv("VORNCLI_AUTH");
    // The environment string itself is stored, not copied, and a password already given on the
    // command line wins.
    if (auth != nullptr && config.auth == nullptr) config.auth = const_cast<char *>(auth);
}

hisds readArgFromStdin(void) {
    char buf[1024];
    hisds arg = hi_sdsempty();
    for (;;) {
        ssize_t nread = read(STDIN_FILENO, buf, sizeof(buf));
        // A read of zero bytes is end of input; an EINTR read is retried, not treated as failure.
        if (nread == 0) break;
        if (nread < 0) {
            if (errno == EINTR) continue;
            perror("Reading from standard input");
            exit(1);
        }
        arg = hi_sdscatlen(arg, buf, static_cast<size_t>(nread));
    }
    return arg;
}

hisds getDotfilePath(const char *envoverride, const char *dotfilename) {
    const char *path = getenv(envoverride);
    if (path != nullptr && *path != '\0') {
        // "/dev/null" is how a user says "do not keep this file at all".
        if (!strcmp(path, "/dev/null")) return nullptr;
        return hi_sdsnew(path);
    }
    const char *home = getenv("HOME");
    if (home != nullptr && *home != '\0')
        return hi_sdscatprintf(hi_sdsempty(), "%s/%s", home, dotfilename);
    return nullptr;
}

hisds askPassword(const char *prompt) {
    linenoiseMaskModeEnable();
    char *line = linenoise(prompt);
    linenoiseMaskModeDisable();
    if (line == nullptr) return nullptr;
    hisds password = hi_sdsnew(line);
    linenoiseFree(line);
    return password;
}
