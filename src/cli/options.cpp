#include "cli/options.h"

#include <cstdlib>
#include <cstring>

#include "cli/color.h"
#include "support/release.h"

hisds cliVersion(void) {
    hisds version = hi_sdsnew(VORN_VERSION);
    // Builds made from a known source revision say which one.
    if (strtoll(vornGitSHA1(), nullptr, 16)) {
        version = hi_sdscatprintf(version, " (git:%s", vornGitSHA1());
        if (strtoll(vornGitDirty(), nullptr, 10)) version = hi_sdscatprintf(version, "-dirty");
        version = hi_sdscat(version, ")");
    }
    return version;
}

int isColorTerm(void) {
    if (!cliColorAllowed()) return 0;
    const char *t = getenv("TERM");
    return t != nullptr && strstr(t, "xterm") != nullptr;
}

hisds unquoteCString(const char *str) {
    int count = 0;
    hisds *unquoted = hi_sdssplitargs(str, &count);
    hisds res = nullptr;
    if (unquoted && count == 1) {
        res = unquoted[0];
        unquoted[0] = nullptr;
    }
    if (unquoted) hi_sdsfreesplitres(unquoted, count);
    return res;
}
