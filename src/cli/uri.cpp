#include "cli/uri.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cli/config.h"
#include "cli/numbers.h"

static int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

hisds percentDecode(const char *pe, size_t len) {
    const char *end = pe + len;
    hisds ret = hi_sdsempty();
    for (const char *curr = pe; curr < end;) {
        if (*curr != '%') {
            ret = hi_sdscatlen(ret, curr++, 1);
            continue;
        }
        // The two digits must lie inside this segment: the byte after it is
        // a separator (":" or "@") or the end of the text.
        if (end - curr < 3) {
            hi_sdsfree(ret);
            fprintf(stderr, "Incomplete URI encoding\n");
            exit(1);
        }
        int hi = hexDigitValue(curr[1]);
        int lo = hexDigitValue(curr[2]);
        if (hi < 0 || lo < 0) {
            hi_sdsfree(ret);
            fprintf(stderr, "Illegal character in URI encoding\n");
            exit(1);
        }
        char c = static_cast<char>(hi * 16 + lo);
        ret = hi_sdscatlen(ret, &c, 1);
        curr += 3;
    }
    return ret;
}

// Where the password of a URI lies, so that the argument vector can be
// cleaned afterwards.
struct UriSecret {
    size_t offset = 0;
    size_t length = 0;
};

[[noreturn]] static void invalidUriHost() {
    fprintf(stderr, "Invalid IPv6 address in URI\n");
    exit(1);
}

// Reads the number in [start, end) of a URI; the URI itself is never shown,
// since it may carry a password.
static int uriNumber(const char *start, const char *end, const cliNumberRange &range) {
    hisds text = hi_sdsnewlen(start, static_cast<size_t>(end - start));
    long long v = 0;
    bool valid = cliParseInteger(text, range, &v);
    if (!valid) cliPrintInvalidNumber("-u", text, range.what);
    hi_sdsfree(text);
    if (!valid) exit(1);
    return static_cast<int>(v);
}

static UriSecret parseUri(const char *uri) {
    static const char scheme[] = "vorn://";
    static const char tlsscheme[] = "vorns://";
    UriSecret secret;
    const char *curr = uri;
    const char *end = uri + strlen(uri);

    if (!strncasecmp(tlsscheme, curr, strlen(tlsscheme))) {
        config.tls = 1;
        curr += strlen(tlsscheme);
    } else if (!strncasecmp(scheme, curr, strlen(scheme))) {
        curr += strlen(scheme);
    } else {
        fprintf(stderr, "Invalid URI scheme\n");
        exit(1);
    }
    if (curr == end) return secret;

    // User information: [user:]password@
    if (const char *at = strchr(curr, '@')) {
        const char *colon = strchr(curr, ':');
        if (colon && colon < at) {
            config.user = cliConfigKeepString(percentDecode(curr, colon - curr));
            curr = colon + 1;
        }
        config.auth = cliConfigKeepString(percentDecode(curr, at - curr));
        secret.offset = static_cast<size_t>(curr - uri);
        secret.length = static_cast<size_t>(at - curr);
        curr = at + 1;
    }
    if (curr == end) return secret;

    // Host and port. Only a ":" of the authority names a port: one in the
    // path must not cut the host name short. An IPv6 address is written in
    // brackets, since its own colons would otherwise read as a port.
    const char *path = strchr(curr, '/');
    if (*curr != '/') {
        const char *hostend = path ? path : end;
        const char *host = curr;
        const char *port = nullptr;
        if (*curr == '[') {
            const auto *close = static_cast<const char *>(memchr(curr, ']', hostend - curr));
            if (close == nullptr) invalidUriHost();
            if (close + 1 < hostend) {
                if (close[1] != ':') invalidUriHost();
                port = close + 1;
            }
            host = curr + 1;
            if (port) config.hostport = uriNumber(port + 1, hostend, cliPortRange);
            hostend = close;
        } else if ((port = static_cast<const char *>(memchr(curr, ':', hostend - curr)))) {
            config.hostport = uriNumber(port + 1, hostend, cliPortRange);
            hostend = port;
        }
        hi_sdsfree(config.hostip);
        config.hostip = hi_sdsnewlen(host, hostend - host);
    }
    curr = path ? path + 1 : end;
    if (curr == end) return secret;

    config.input_dbnum = uriNumber(curr, end, cliDatabaseRange);
    return secret;
}

void parseVornUri(const char *uri) {
    parseUri(uri);
}

void parseVornUriArgument(char *uri) {
    UriSecret secret = parseUri(uri);
    // Overwritten in place, keeping its length, so that the password does
    // not stay visible in the process list.
    memset(uri + secret.offset, '*', secret.length);
}
