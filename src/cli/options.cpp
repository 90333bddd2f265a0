/*
 * Fills the global config from the command line, URIs and the environment, and prints the help
 * screen. It also builds the option documents from the same tables the screen is printed from.
 * parseOptions walks argv from index 1 and tries each word against switch, cluster-flag, string,
 * integer and additional rows, in that order, and then against parseSpecialOption. It stops at the
 * first word that is no option, unless a --cluster sub-command is waiting for its arguments.
 * parseUri sets host, port, credentials, TLS and database from one -u value. parseEnv should run
 * after option parsing, since it only fills in a password that the command line left unset.
 */
#include "cli/options.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <unistd.h>

#include "cli/color.h"
#include "cli/config.h"
#include "cli/numbers.h"
#include "lineedit/linenoise.h"
#include "support/release.h"

// ---------------------------------------------------------------------------
// Small helpers

hisds cliVersion(void) {
    // The version starts as the release string and gains "(git:<sha>)", plus "-dirty" when the
    // flag is set. Both are added only when the SHA text reads as a nonzero hexadecimal number.
    // Example: "1.2.3 (git:abc123-dirty)".
    hisds version = hi_sdsnew(VORN_VERSION);
    // Builds made from a known source revision say which one.
    if (strtoll(vornGitSHA1(), nullptr, 16)) {
        version = hi_sdscatprintf(version, " (git:%s", vornGitSHA1());
        if (strtoll(vornGitDirty(), nullptr, 10)) version = hi_sdscatprintf(version, "-dirty");
        version = hi_sdscat(version, ")");
    }
    return version;
}

// Colour needs both the global allowance and a TERM that contains "xterm" anywhere. So
// "xterm-256color" qualifies, while an unset TERM or "screen" does not.
int isColorTerm(void) {
    if (!cliColorAllowed()) return 0;
    const char *t = getenv("TERM");
    return t != nullptr && strstr(t, "xterm") != nullptr;
}

// Splits str the way the shell splits typed words and keeps it only if it yields exactly one word.
// That word is detached from the array before the array is freed, so the caller owns it. A parse
// failure, no word or several words give null.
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

hisds readArgFromStdin(void) {
    char buf[1024];
    // Reads standard input to end of file in chunks of 1024 bytes, keeping every byte, NULs
    // included. A read interrupted by a signal is retried; any other read error prints a message
    // and exits with status 1.
    hisds arg = hi_sdsempty();
    for (;;) {
        ssize_t nread = read(STDIN_FILENO, buf, sizeof(buf));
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
    // A non-empty override variable wins, and an empty one counts as unset. Otherwise the path is
    // HOME/dotfilename, for example "/home/u" and ".hist" give "/home/u/.hist". The result is null
    // when neither gives a path; the caller owns a non-null result.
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
    // Mask mode is switched off again before the null check, so an aborted prompt still leaves the
    // editor unmasked. Null is returned for an aborted prompt; otherwise the caller owns a copy of
    // the typed line.
    linenoiseMaskModeEnable();
    char *line = linenoise(prompt);
    linenoiseMaskModeDisable();
    if (line == nullptr) return nullptr;
    hisds password = hi_sdsnew(line);
    linenoiseFree(line);
    return password;
}

int createClusterManagerCommand(char *cmdname, int argc, char **argv) {
    // The name and argument words stay pointers into argv, so argv must outlive the config. With
    // no arguments, argv is stored as null. The colour flag follows isColorTerm, and the function
    // always returns 0.
    clusterManagerCommand *cmd = &config.cluster_manager_command;
    cmd->name = cmdname;
    cmd->argc = argc;
    cmd->argv = argc ? argv : nullptr;
    if (isColorTerm()) cmd->flags |= CLUSTER_MANAGER_CMD_FLAG_COLOR;
    return 0;
}

// ---------------------------------------------------------------------------
// Server URIs

static int hexDigitValue(char c) {
    // Accepts either letter case, and returns -1 for any byte that is not a hex digit.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

hisds percentDecode(const char *pe, size_t len) {
    const char *end = pe + len;
    // Decodes each %XX escape in the first len bytes of pe and copies every other byte, '+'
    // included, as it is. For example, "p%40ss" becomes "p@ss". A short or non-hex escape frees
    // the partial result and exits with status 1.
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
        // hi*16+lo ranges over 0-255, so "%00" yields a NUL byte, which the length-counted sds
        // keeps.
        char c = static_cast<char>(hi * 16 + lo);
        ret = hi_sdscatlen(ret, &c, 1);
        curr += 3;
    }
    return ret;
}

// Where the password of a URI lies, so that the argument vector can be
// cleaned afterwards.
struct UriSecret {
    // The offset counts from the start of the URI text, and the length is of the still-encoded
    // password, which is what argv holds. Both stay 0 when the URI has no user information, so
    // hiding then overwrites nothing.
    size_t offset = 0;
    size_t length = 0;
};

[[noreturn]] static void invalidUriHost() {
    // Reached for a bracketed host without a closing ']', or with something other than ':' right
    // after it.
    fprintf(stderr, "Invalid IPv6 address in URI\n");
    exit(1);
}

// Reads the number in [start, end) of a URI; the URI itself is never shown,
// since it may carry a password.
static int uriNumber(const char *start, const char *end, const cliNumberRange &range) {
    // [start, end) is not NUL-terminated, so it is copied into its own string for parsing. The
    // refusal names only the -u option and this number's text, and the process exits once that
    // text is freed.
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
    // A URI that is only the scheme leaves every setting as it was.
    if (curr == end) return secret;

    // User information: [user:]password@
    if (const char *at = strchr(curr, '@')) {
        // The first '@' ends the user information, so a literal '@' in a password must be written
        // as %40. A ':' before that '@' splits off the user name; with no such colon, the whole
        // part is the password.
        const char *colon = strchr(curr, ':');
        if (colon && colon < at) {
            config.user = cliConfigKeepString(percentDecode(curr, colon - curr));
            curr = colon + 1;
        }
        config.auth = cliConfigKeepString(percentDecode(curr, at - curr));
        // The offset is taken after any user name, so only the password is masked in argv, not the
        // user name.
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
            // The search for ']' is bounded by hostend, so a ']' in the path is not taken for the
            // end of the host.
            const auto *close = static_cast<const char *>(memchr(curr, ']', hostend - curr));
            if (close == nullptr) invalidUriHost();
            if (close + 1 < hostend) {
                if (close[1] != ':') invalidUriHost();
                port = close + 1;
            }
            host = curr + 1;
            // The port is read while hostend still marks the end of the port text; only afterwards
            // does hostend move back to the closing bracket.
            if (port) config.hostport = uriNumber(port + 1, hostend, cliPortRange);
            hostend = close;
        } else if ((port = static_cast<const char *>(memchr(curr, ':', hostend - curr)))) {
            config.hostport = uriNumber(port + 1, hostend, cliPortRange);
            hostend = port;
        }
        // The previous host string is freed and replaced with the bytes from host to hostend,
        // without the brackets.
        hi_sdsfree(config.hostip);
        config.hostip = hi_sdsnewlen(host, hostend - host);
    }
    // All the text after the first '/' is read as one database number. A trailing '/' with nothing
    // after it keeps the configured database.
    curr = path ? path + 1 : end;
    if (curr == end) return secret;

    config.input_dbnum = uriNumber(curr, end, cliDatabaseRange);
    return secret;
}

void parseVornUri(const char *uri) {
    // Same parsing and settings as parseUri, but where the password lies is not passed on, so
    // nothing in argv is masked here.
    parseUri(uri);
}

// ---------------------------------------------------------------------------
// Help screen

namespace {

struct HelpEntry {
    // The form is printed padded to the help column. Lines are unused once a null is reached. The
    // continuation indent is 21 unless the entry sets it, as --quoted-pattern does with 25.
    const char *form;      // the option as the screen shows it
    const char *lines[8];  // help lines, null-terminated
    int continuation = 21; // indentation of the lines after the first
};

// Column where every help text starts.
constexpr int HELP_COLUMN = 21;

// Printed first, in this order, by usage; addScreenDocs reads the same entries for the documents.
const HelpEntry helpConnection[] = {
    {"-h <hostname>", {"Server hostname (default: 127.0.0.1)."}},
    {"-p <port>", {"Server port (default: 6379)."}},
    {"-s <socket>", {"Server socket (overrides hostname and port)."}},
    {"-a <password>",
     {"Password to use when connecting to the server.",
      "You can also use the VORNCLI_AUTH environment", "variable to pass this password more safely",
      "(if both are used, this argument takes precedence)."}},
    {"--user <username>", {"Used to send ACL style 'AUTH username pass'. Needs -a."}},
    {"--pass <password>", {"Alias of -a for consistency with the new --user option."}},
    {"--askpass",
     {"Force user to input password with mask from STDIN.",
      "If this argument is used, '-a' and VORNCLI_AUTH", "environment variable will be ignored."}},
    {"-u <uri>", {"Server URI."}},
    {"-r <repeat>", {"Execute specified command N times."}},
    {"-i <interval>",
     {"When -r is used, waits <interval> seconds per command.",
      "It is possible to specify sub-second times like -i 0.1."}},
    {"-n <db>", {"Database number."}},
    {"-3", {"Start session in VOSP3 protocol mode."}},
    {"-x", {"Read last argument from STDIN."}},
    {"-d <delimiter>", {"Delimiter between response bulks for raw formatting (default: \\n)."}},
    {"-D <delimiter>", {"Delimiter between responses for raw formatting (default: \\n)."}},
    {"-c", {"Enable cluster mode (follow -ASK and -MOVED redirections)."}},
    {"-e", {"Return exit error code when command execution fails."}},
    {"--tls", {"Establish a secure TLS connection."}},
    {"--sni <host>", {"Server name indication for TLS."}},
    {"--cacert <file>", {"CA Certificate file to verify with."}},
    {"--cacertdir <dir>",
     {"Directory where trusted CA certificates are stored.",
      "If neither cacert nor cacertdir are specified, the default",
      "system-wide trusted root certs configuration will apply."}},
    {"--insecure", {"Allow insecure TLS connection by skipping cert validation."}},
    {"--cert <file>", {"Client certificate to authenticate with."}},
    {"--key <file>", {"Private key file to authenticate with."}},
    {"--tls-ciphers <list>",
     {"Sets the list of prefered ciphers (TLSv1.2 and below)",
      "in order of preference from highest to lowest separated by colon (\":\").",
      "See the ciphers(1ssl) manpage for more information about the syntax of this string."}},
    {"--tls-ciphersuites <list>",
     {"Sets the list of prefered ciphersuites (TLSv1.3)",
      "in order of preference from highest to lowest separated by colon (\":\").",
      "See the ciphers(1ssl) manpage for more information about the syntax of this string,",
      "and specifically for TLSv1.3 ciphersuites."}},
    {"--raw", {"Use raw formatting for replies (default when STDOUT is", "not a tty)."}},
    {"--no-raw", {"Force formatted output even when STDOUT is not a tty."}},
    {"--quoted-input", {"Force input to be handled as quoted strings."}},
    {"--csv", {"Output in CSV format."}},
    {"--show-pushes <yn>",
     {"Whether to print VOSP3 PUSH messages.  Enabled by default when",
      "STDOUT is a tty but can be overriden with --show-pushes no."}},
    {"--stat", {"Print rolling stats about server: mem, clients, ..."}},
    {"--latency",
     {"Enter a special mode continuously sampling latency.",
      "If you use this mode in an interactive session it runs",
      "forever displaying real-time stats. Otherwise if --raw or",
      "--csv is specified, or if you redirect the output to a non",
      "TTY, it samples the latency for 1 second (you can use",
      "-i to change the interval), then produces a single output", "and exits."}},
};

// The entries of this group may mention default values; see usage().
const HelpEntry helpModes[] = {
    {"--latency-history",
     {"Like --latency but tracking latency changes over time.",
      "Default time interval is 15 sec. Change it using -i."}},
    {"--latency-dist",
     {"Shows latency as a spectrum, requires xterm 256 colors.",
      "Default time interval is 1 sec. Change it using -i."}},
    {"--lru-test <keys>", {"Simulate a cache workload with an 80-20 distribution."}},
    {"--replica", {"Simulate a replica showing commands received from the master."}},
    {"--vdb <filename>",
     {"Transfer an VDB dump from remote server to local file.",
      "Use filename of \"-\" to write to stdout."}},
    {"--pipe", {"Transfer raw Vorn protocol from stdin to server."}},
    {"--pipe-timeout <n>",
     {"In --pipe mode, abort with error if after sending all data.",
      "no reply is received within <n> seconds.", "Default timeout: %d. Use 0 to wait forever."}},
};

// The last screen group. The --cluster form is too wide for the column, so its empty first line
// puts its text on the next line.
const HelpEntry helpScanning[] = {
    {"--bigkeys", {"Sample Vorn keys looking for keys with many elements (complexity)."}},
    {"--memkeys", {"Sample Vorn keys looking for keys consuming a lot of memory."}},
    {"--memkeys-samples <n>",
     {"Sample Vorn keys looking for keys consuming a lot of memory.",
      "And define number of key elements to sample"}},
    {"--hotkeys",
     {"Sample Vorn keys looking for hot keys.", "only works when maxmemory-policy is *lfu."}},
    {"--scan", {"List all keys using the SCAN command."}},
    {"--pattern <pat>",
     {"Keys pattern when using the --scan, --bigkeys or --hotkeys", "options (default: *)."}},
    {"--quoted-pattern <pat>",
     {"Same as --pattern, but the specified string can be",
      "quoted, in order to pass an otherwise non binary-safe string."},
     25},
    {"--intrinsic-latency <sec>",
     {"Run a test to measure intrinsic system latency.",
      "The test will run for the specified amount of seconds."}},
    {"--eval <file>", {"Send an EVAL command using the Lua script at <file>."}},
    {"--ldb", {"Used with --eval enable the Vorn Lua debugger."}},
    {"--ldb-sync-mode",
     {"Like --ldb but uses the synchronous Lua debugger, in",
      "this mode the server is blocked and script changes are",
      "not rolled back from the server memory."}},
    // A form too long for the column gets a line of its own.
    {"--cluster <command> [args...] [opts...]",
     {"", "Cluster Manager command and arguments (see below)."}},
    {"--verbose", {"Verbose mode."}},
    {"--no-auth-warning",
     {"Don't show warning message when using password on command", "line interface."}},
    {"--force", {"Ignore validation and safety checks"}},
    {"--help", {"Output this help and exit."}},
    {"--version", {"Output version and exit."}},
};

// Printed after the three screen groups and before the additional options, and also returned by
// cliHelpTail.
const char helpTail[] = "Cluster Manager Commands:\n"
                        "  Use --cluster help to list all available cluster manager commands.\n"
                        "\n"
                        "Examples:\n"
                        "  cat /etc/passwd | vorn-cli -x set mypasswd\n"
                        "  vorn-cli get mypasswd\n"
                        "  vorn-cli -r 100 lpush mylist x\n"
                        "  vorn-cli -r 100 -i 1 info | grep used_memory_human:\n"
                        "  vorn-cli --quoted-input set '\"null-\\x00-separated\"' value\n"
                        "  vorn-cli --eval myscript.lua key1 key2 , arg1 arg2 arg3\n"
                        "  vorn-cli --scan --pattern '*:12345*'\n"
                        "\n"
                        "  (Note: when using --eval the comma separates KEYS[] from ARGV[] items)\n"
                        "\n"
                        "When no command is given, vorn-cli starts in interactive mode.\n"
                        "Type \"help\" in interactive mode for information on available commands\n"
                        "and settings.\n"
                        "\n";

// Writes one entry. A line containing "%d" shows `number` there.
void printHelpEntry(const char *form, const char *const *lines, size_t nlines, int continuation,
                    int number) {
    // The form is padded to HELP_COLUMN - 3 = 18 characters after a two-space indent, and the
    // first line adds one space. Text therefore starts at column 21 (counting from 0). A form of
    // 18 or more characters pushes that text to the right, which is why long forms use an empty
    // first line instead.
    fprintf(stderr, "  %-*s", HELP_COLUMN - 3, form);
    // Stops at nlines or at the first null line, whichever comes first.
    for (size_t i = 0; i < nlines && lines[i]; i++) {
        const char *line = lines[i];
        if (i == 0) {
            // An empty first line only ends the form's line; the next lines then start at the
            // continuation indent.
            if (*line == '\0') {
                fputc('\n', stderr);
                continue;
            }
            fputc(' ', stderr);
        } else {
            fprintf(stderr, "%*s", continuation, "");
        }
        // Only the first "%d" of a line is replaced by number. The line itself is never used as a
        // format string, so any other '%' prints as it is.
        if (const char *d = strstr(line, "%d")) {
            fprintf(stderr, "%.*s%d%s\n", static_cast<int>(d - line), line, number, d + 2);
        } else {
            fprintf(stderr, "%s\n", line);
        }
    }
}

// Passes 8, the size of HelpEntry::lines, as the line limit; number fills any "%d" in the group.
template <size_t N> void printHelpEntries(const HelpEntry (&entries)[N], int number) {
    for (const HelpEntry &e : entries)
        printHelpEntry(e.form, e.lines, 8, e.continuation, number);
}

// ---------------------------------------------------------------------------
// Options beyond the help screen above. Each row is both parsed by
// parseOptions and listed by usage(), in one block after the screen, so an
// option is added by adding its row.

// The longest pause or timeout accepted, in seconds: a day.
constexpr double kMaxSeconds = 86400;

// Reads a pause or timeout in seconds into microseconds, or exits with the
// refusal message.
long long secondsValue(const char *option, const char *text) {
    // The value is held as microseconds, from 0 to 86400 seconds, so "-i 0.1" stores 100000. A
    // refused value prints the range and exits.
    long long us = 0;
    if (!cliParseSeconds(text, kMaxSeconds, &us))
        cliInvalidNumber(option, text, "seconds, 0-86400");
    return us;
}

void applyTimeout(const char *option, const char *value) {
    // -t keeps its value in microseconds in config.timeout.
    config.timeout = secondsValue(option, value);
}

// Like --raw and --csv, the last output option given wins.
void applyJson(const char *, const char *) {
    // The unused parameters keep the shape that every ExtraOption::apply shares.
    config.output = OUTPUT_JSON;
}

// -4 and -6: the last one given wins.
void applyIpv4(const char *, const char *) {
    // Both -4 and -6 write the same field, so only the last one given takes effect.
    config.ip_family = 4;
}
void applyIpv6(const char *, const char *) {
    config.ip_family = 6;
}

void applyName(const char *, const char *value) {
    // Borrows the argv text rather than copying it; the const is only cast away, so argv must
    // outlive the config.
    config.client_name = const_cast<char *>(value);
}

// A count of the cluster options: a whole number from 1 up.
int clusterCount(const char *option, const char *text) {
    // Accepts 1 to INT_MAX only, so the cast to int below never changes the value.
    long long v = 0;
    if (!cliParseInteger(text, {"a whole number, 1-2147483647", 1, INT_MAX}, &v))
        cliInvalidNumber(option, text, "a whole number, 1-2147483647");
    return static_cast<int>(v);
}

void applyClusterParallel(const char *option, const char *value) {
    // Slot moves allowed at a time, always at least 1.
    config.cluster_manager_command.parallel = clusterCount(option, value);
}

void applyClusterMaxRate(const char *option, const char *value) {
    // A key-per-second cap, at least 1, since 0 is refused.
    config.cluster_manager_command.max_rate = clusterCount(option, value);
}

void applyProgress(const char *, const char *) {
    // A switch: it sets the flag and ignores both parameters.
    config.cluster_manager_command.progress = 1;
}

// Each row is both parsed and printed. A non-null value means the option takes one word, which
// apply receives; a null value means a switch, for which apply receives null. An empty first help
// line puts the text under the form.
struct ExtraOption {
    const char *name;
    const char *value;    // the value's name on the help screen; null for a switch
    const char *lines[4]; // help lines, null-terminated
    void (*apply)(const char *option, const char *value);
};

// Printed in this order under "Additional options", and documented in the same order.
const ExtraOption extraOptions[] = {
    {"-t",
     "<seconds>",
     {"Give up connecting, and any read or write on the connection,",
      "after <seconds> (sub-second times like -t 0.5 work too).",
      "Default: 0, wait as long as it takes."},
     applyTimeout},
    {"--json",
     nullptr,
     {"Output every reply as one JSON document on one line.",
      "Bytes that are not UTF-8 are written as \\udc80-\\udcff."},
     applyJson},
    {"-4", nullptr, {"Resolve host names to IPv4 addresses only."}, applyIpv4},
    {"-6", nullptr, {"Resolve host names to IPv6 addresses only."}, applyIpv6},
    {"--name",
     "<name>",
     {"Name every connection, and every reconnection, with",
      "CLIENT SETNAME <name>; a refused name is a warning."},
     applyName},
    {"--cluster-parallel",
     "<n>",
     {"", "rebalance, reshard: up to <n> slot moves at a time, never",
      "two on the same node. Default: 1."},
     applyClusterParallel},
    {"--cluster-max-rate",
     "<keys>",
     {"", "Move at most <keys> keys per second, across all slot",
      "moves and imports. Default: no limit."},
     applyClusterMaxRate},
    {"--progress",
     nullptr,
     {"reshard, rebalance, import, backup: a status line on",
      "standard error (slots or keys done, keys per second, time",
      "elapsed and left), redrawn on a terminal, else every 5 s."},
     applyProgress},
};

// No row here contains "%d", so 0 is passed as the number. The form is "name value", or the name
// alone for a switch.
void printExtraOptions() {
    fputs("Additional options:\n", stderr);
    for (const ExtraOption &o : extraOptions) {
        hisds form = hi_sdsnew(o.name);
        if (o.value) form = hi_sdscatprintf(form, " %s", o.value);
        printHelpEntry(form, o.lines, 4, HELP_COLUMN, 0);
        hi_sdsfree(form);
    }
    fputs("\n", stderr);
}

// Options accepted but shown on no help screen: aliases, the spectrum's
// palette, and the options of the cluster sub-commands (which --cluster help
// names only briefly). Only the documentation reads these rows.
struct OtherOptionDoc {
    // One line of text per option; section says whether it is one of the accepted but unlisted
    // options or a cluster sub-command option.
    const char *name;
    const char *value;
    const char *line;
    cliOptionSection section;
};

// These rows are only documented. The same names are parsed by the switch, flag, string and
// integer tables and by parseSpecialOption below.
const OtherOptionDoc otherOptionDocs[] = {
    {"-v", nullptr, "Same as --version.", CLI_OPTION_OTHER},
    {"--slave", nullptr, "Same as --replica.", CLI_OPTION_OTHER},
    {"--mono", nullptr, "Draw the --latency-dist spectrum in shades of grey.", CLI_OPTION_OTHER},
    {"--no-motd", nullptr, "Do not fetch the message of the day when the shell starts.",
     CLI_OPTION_OTHER},
    {"--cluster-replicas", "<n>", "create: replicas per master.", CLI_OPTION_CLUSTER},
    {"--cluster-master-id", "<id>", "add-node: the master the new replica follows.",
     CLI_OPTION_CLUSTER},
    {"--cluster-slave", nullptr, "add-node: add the node as a replica.", CLI_OPTION_CLUSTER},
    {"--cluster-from", "<ids>", "reshard: source node IDs, comma-separated, or all.",
     CLI_OPTION_CLUSTER},
    {"--cluster-to", "<id>", "reshard: target node ID.", CLI_OPTION_CLUSTER},
    {"--cluster-slots", "<n>", "reshard: number of slots to move.", CLI_OPTION_CLUSTER},
    {"--cluster-yes", nullptr, "Answer every confirmation with yes.", CLI_OPTION_CLUSTER},
    {"--cluster-timeout", "<ms>", "Node connection and migration timeout in milliseconds.",
     CLI_OPTION_CLUSTER},
    {"--cluster-pipeline", "<n>", "Keys moved per MIGRATE batch.", CLI_OPTION_CLUSTER},
    {"--cluster-replace", nullptr, "Replace existing keys while moving or importing.",
     CLI_OPTION_CLUSTER},
    {"--cluster-weight", "<node=weight>...", "rebalance: weights of nodes.", CLI_OPTION_CLUSTER},
    {"--cluster-use-empty-masters", nullptr, "rebalance: give slots to masters without any.",
     CLI_OPTION_CLUSTER},
    {"--cluster-simulate", nullptr, "rebalance: show the moves without making them.",
     CLI_OPTION_CLUSTER},
    {"--cluster-threshold", "<n>", "rebalance: imbalance percentage that triggers moves.",
     CLI_OPTION_CLUSTER},
    {"--cluster-search-multiple-owners", nullptr, "check, fix: look for slots with several owners.",
     CLI_OPTION_CLUSTER},
    {"--cluster-fix-with-unreachable-masters", nullptr,
     "fix: also fix slots of masters that cannot be reached.", CLI_OPTION_CLUSTER},
    {"--cluster-only-masters", nullptr, "call: only on masters.", CLI_OPTION_CLUSTER},
    {"--cluster-only-replicas", nullptr, "call: only on replicas.", CLI_OPTION_CLUSTER},
    {"--cluster-copy", nullptr, "import: copy the keys instead of moving them.",
     CLI_OPTION_CLUSTER},
    {"--cluster-from-user", "<user>", "import: user name on the source server.",
     CLI_OPTION_CLUSTER},
    {"--cluster-from-pass", "<password>", "import: password of the source server.",
     CLI_OPTION_CLUSTER},
    {"--cluster-from-askpass", nullptr, "import: ask for the source server's password.",
     CLI_OPTION_CLUSTER},
};

// Splits a help-screen form ("-h <hostname>") into its name and value, and
// fills in the number a "%d" line shows.
template <size_t N>
void addScreenDocs(std::vector<cliOptionDoc> &docs, const HelpEntry (&entries)[N], int number) {
    // Everything before the first space of the form is the name, and everything after it is the
    // value. For example, "-h <hostname>" gives "-h" and "<hostname>", and "--cluster <command>
    // [args...] [opts...]" gives "--cluster" with the rest as its value.
    for (const HelpEntry &e : entries) {
        cliOptionDoc d;
        std::string form = e.form;
        size_t sp = form.find(' ');
        d.name = form.substr(0, sp);
        if (sp != std::string::npos) d.value = form.substr(sp + 1);
        for (const char *line : e.lines) {
            if (line == nullptr) break;
            // Skipped so that the documents do not get the blank line that only wraps a long form
            // on the screen.
            if (*line == '\0') continue; // the break of a long form
            std::string l = line;
            // As on the screen, only the first "%d" is replaced, here by the decimal text of
            // number.
            if (size_t p = l.find("%d"); p != std::string::npos)
                l.replace(p, 2, std::to_string(number));
            d.lines.push_back(l);
        }
        d.section = CLI_OPTION_SCREEN;
        docs.push_back(d);
    }
}

} // namespace

// Screen groups first, then the additional options, then the documented-only rows. The modes group
// gets the default pipe timeout, so its "%d" line matches what usage prints.
std::vector<cliOptionDoc> cliOptionDocs(void) {
    std::vector<cliOptionDoc> docs;
    addScreenDocs(docs, helpConnection, 0);
    addScreenDocs(docs, helpModes, VORN_CLI_DEFAULT_PIPE_TIMEOUT);
    addScreenDocs(docs, helpScanning, 0);
    for (const ExtraOption &o : extraOptions) {
        // The four-part brace initialisation leaves arg value-initialised, that is cliArg::None.
        cliOptionDoc d{o.name, o.value ? o.value : "", {}, CLI_OPTION_ADDITIONAL};
        for (const char *line : o.lines)
            if (line) d.lines.push_back(line);
        docs.push_back(d);
    }
    for (const OtherOptionDoc &o : otherOptionDocs)
        docs.push_back({o.name, o.value ? o.value : "", {o.line}, o.section});
    return docs;
}

const char *cliHelpTail(void) {
    // Lets other code print the same examples and notes that the help screen shows.
    return helpTail;
}

// Writes everything to standard error and always exits with status 1, even when reached through
// --help.
void usage(void) {
    hisds version = cliVersion();
    fprintf(stderr,
            "vorn-cli %s\n"
            "\n"
            "Usage: vorn-cli [OPTIONS] [cmd [arg [arg ...]]]\n",
            version);
    hi_sdsfree(version);
    printHelpEntries(helpConnection, 0);
    printHelpEntries(helpModes, VORN_CLI_DEFAULT_PIPE_TIMEOUT);
    printHelpEntries(helpScanning, 0);
    fputs("\n", stderr);
    fputs(helpTail, stderr);
    printExtraOptions();
    exit(1);
}

// ---------------------------------------------------------------------------
// Command line

// Options that set a field to a fixed value.
struct SwitchOption {
    // Stores value in field each time the name appears, so a repeated or conflicting switch keeps
    // the last one written.
    const char *name;
    int *field;
    int value;
};

// --raw, --no-raw and --csv all write config.output, so the last one given wins. --slave and
// --replica set the same field.
static const SwitchOption switchOptions[] = {
    {"-x", &config.stdinarg, 1},
    {"-c", &config.cluster_mode, 1},
    {"-e", &config.set_errcode, 1},
    {"-3", &config.vosp3, 1},
    {"--no-auth-warning", &config.no_auth_warning, 1},
    {"--askpass", &config.askpass, 1},
    {"--raw", &config.output, OUTPUT_RAW},
    {"--no-raw", &config.output, OUTPUT_STANDARD},
    {"--csv", &config.output, OUTPUT_CSV},
    {"--quoted-input", &config.quoted_input, 1},
    {"--latency", &config.latency_mode, 1},
    {"--latency-dist", &config.latency_dist_mode, 1},
    {"--slave", &config.slave_mode, 1},
    {"--replica", &config.slave_mode, 1},
    {"--stat", &config.stat_mode, 1},
    {"--scan", &config.scan_mode, 1},
    {"--pipe", &config.pipe_mode, 1},
    {"--bigkeys", &config.bigkeys, 1},
    {"--hotkeys", &config.hotkeys, 1},
    {"--verbose", &config.verbose, 1},
    {"--no-motd", &config.disable_motd, 1},
    {"--force", &config.force_mode, 1},
    {"--tls", &config.tls, 1},
    {"--insecure", &config.sslconfig.skip_cert_verify, 1},
    {"--cluster-from-askpass", &config.cluster_manager_command.from_askpass, 1},
};

// Options that set a bit of the cluster command flags.
struct FlagOption {
    // The bit is OR-ed into the cluster command flags and never cleared.
    const char *name;
    int flag;
};

// Each name sets one bit, so the order of these options does not matter.
static const FlagOption clusterFlagOptions[] = {
    {"--cluster-slave", CLUSTER_MANAGER_CMD_FLAG_SLAVE},
    {"--cluster-yes", CLUSTER_MANAGER_CMD_FLAG_YES},
    {"--cluster-use-empty-masters", CLUSTER_MANAGER_CMD_FLAG_EMPTYMASTER},
    {"--cluster-simulate", CLUSTER_MANAGER_CMD_FLAG_SIMULATE},
    {"--cluster-replace", CLUSTER_MANAGER_CMD_FLAG_REPLACE},
    {"--cluster-copy", CLUSTER_MANAGER_CMD_FLAG_COPY},
    {"--cluster-search-multiple-owners", CLUSTER_MANAGER_CMD_FLAG_CHECK_OWNERS},
    {"--cluster-fix-with-unreachable-masters",
     CLUSTER_MANAGER_CMD_FLAG_FIX_WITH_UNREACHABLE_MASTERS},
    {"--cluster-only-masters", CLUSTER_MANAGER_CMD_FLAG_MASTERS_ONLY},
    {"--cluster-only-replicas", CLUSTER_MANAGER_CMD_FLAG_SLAVES_ONLY},
};

// Options whose value is kept as given (borrowed from argv). A secret is
// copied instead, and its text in the argument vector overwritten, so that
// it does not stay visible in the process list.
struct StringOption {
    // field receives either the argv pointer itself or, for a secret, a copy kept by the config.
    const char *name;
    char **field;
    bool secret = false;
};

// -a and --pass both write config.auth, so the later one wins.
static const StringOption stringOptions[] = {
    {"-s", &config.hostsocket},
    {"-a", &config.auth, true},
    {"--pass", &config.auth, true},
    {"--user", &config.user},
    {"--eval", &config.eval},
    {"--sni", &config.sslconfig.sni},
    {"--cacert", &config.sslconfig.cacert},
    {"--cacertdir", &config.sslconfig.cacertdir},
    {"--cert", &config.sslconfig.cert},
    {"--key", &config.sslconfig.key},
    {"--tls-ciphers", &config.sslconfig.ciphers},
    {"--tls-ciphersuites", &config.sslconfig.ciphersuites},
    {"--cluster-master-id", &config.cluster_manager_command.master_id},
    {"--cluster-from", &config.cluster_manager_command.from},
    {"--cluster-to", &config.cluster_manager_command.to},
    {"--cluster-from-user", &config.cluster_manager_command.from_user},
    {"--cluster-from-pass", &config.cluster_manager_command.from_pass, true},
};

// What the numbers of the options must be. A value outside its range is
// refused: it would otherwise be wrapped or cut into another number.
static const cliNumberRange anyInt = {"a whole number", INT_MIN, INT_MAX};
// Spans the whole long range, so the parse refuses only what a long cannot hold.
static const cliNumberRange repeatRange = {"a whole number", LONG_MIN, LONG_MAX};
static const cliNumberRange countRange = {"a whole number, 0-2147483647", 0, INT_MAX};
static const cliNumberRange positiveCountRange = {"a whole number, 1-2147483647", 1, INT_MAX};
static const cliNumberRange samplesRange = {"a whole number, 0-4294967295", 0, UINT_MAX};
// Key numbers are drawn through a double, which holds every whole number
// up to 2^53 exactly; a larger key space would draw only a few keys.
static const cliNumberRange keysRange = {"a whole number, 1-9007199254740992", 1,
                                         9007199254740992LL};
// A test of no time has no average to compare the worst run with.
static const cliNumberRange durationRange = {"seconds, 1-2147483647", 1, INT_MAX};
static const cliNumberRange slotsRange = {"a slot count, 0-16384", 0, 16384};
static const cliNumberRange millisRange = {"milliseconds, 0-2147483647", 0, INT_MAX};

// Reads the value of a numeric option or exits with the refusal message.
static long long numberValue(const char *option, const char *text, const cliNumberRange &range) {
    // Exits through cliInvalidNumber when text is not a whole number within the range; otherwise
    // returns it, always within the range.
    long long v = 0;
    if (!cliParseInteger(text, range, &v)) cliInvalidNumber(option, text, range.what);
    return v;
}

// Options whose value is an int.
struct IntOption {
    // The field is an int, so every range used here must lie within the int range for the cast in
    // parseOptions to keep the value.
    const char *name;
    int *field;
    const cliNumberRange *range;
};

// Each row takes the next word. The given flags for the cluster timeout and pipeline are set in
// parseOptions, not here.
static const IntOption intOptions[] = {
    {"-p", &config.hostport, &cliPortRange},
    {"-n", &config.input_dbnum, &cliDatabaseRange},
    // 0 or less turns the pipe-mode timeout off.
    {"--pipe-timeout", &config.pipe_timeout, &anyInt},
    {"--cluster-replicas", &config.cluster_manager_command.replicas, &countRange},
    // 0 has reshard ask for the count.
    {"--cluster-slots", &config.cluster_manager_command.slots, &slotsRange},
    {"--cluster-timeout", &config.cluster_manager_command.timeout, &millisRange},
    // A batch of no keys would never move a slot's keys.
    {"--cluster-pipeline", &config.cluster_manager_command.pipeline, &positiveCountRange},
};

// Overwrites a secret in the argument vector, keeping its length so that the
// other arguments stay where they are.
static void hideArgument(char *text, size_t len) {
    // Writes len asterisks in place and leaves the terminator alone. A 6-byte password becomes
    // "******", and the words around it keep their positions.
    memset(text, '*', len);
}

// Looks `arg` up in one of the tables above.
template <typename T, size_t N> static const T *findOption(const T (&table)[N], const char *arg) {
    // A linear search with exact, case-sensitive comparison that returns the first row with the
    // name.
    for (const T &o : table)
        if (!strcmp(o.name, arg)) return &o;
    return nullptr;
}

// A row of extraOptions; one that takes a value only when a value follows.
static const ExtraOption *findExtraOption(const char *arg, bool hasval) {
    // A value-taking row counts only when a word follows it; as the last word, it falls through to
    // the later checks.
    const ExtraOption *o = findOption(extraOptions, arg);
    return o != nullptr && (o->value == nullptr || hasval) ? o : nullptr;
}

// The new string is a copy of value, so the argv word stays untouched.
static void replaceSds(hisds *field, const char *value) {
    hi_sdsfree(*field);
    *field = hi_sdsnew(value);
}

[[noreturn]] static void unrecognizedOption(const char *arg) {
    // Prints the word and exits with status 1; used for any word starting with '-' that no table
    // or special rule takes.
    fprintf(stderr, "Unrecognized option or bad number of args for: '%s'\n", arg);
    exit(1);
}

// The word after a --cluster-weight that took no name=weight word; a
// cluster command refuses it rather than rebalance with even weights.
static const char *weight_missed = nullptr;

// Handles the options with a value or a rule of their own. Returns false
// when `arg` is none of them; otherwise advances *i past the values taken.
static bool parseSpecialOption(int argc, char **argv, int *i) {
    // Called only after every table lookup has failed, so these names are never shadowed by table
    // rows.
    clusterManagerCommand *cm = &config.cluster_manager_command;
    const char *arg = argv[*i];
    // True when at least one word follows arg.
    const bool hasval = *i + 1 < argc;
    auto is = [arg](const char *name) { return strcmp(arg, name) == 0; };
    // A value-taking option is only recognised when a value follows.
    auto isv = [arg, hasval](const char *name) { return hasval && strcmp(arg, name) == 0; };
    // Each call advances *i and returns the next word, so a branch calls it exactly once per value
    // it takes.
    auto value = [argv, i] { return argv[++*i]; };

    // -h and --cluster with nothing after them, and --help anywhere, all end in usage() and exit
    // 1.
    if ((is("-h") && !hasval) || is("--help") || (is("--cluster") && !hasval)) {
        usage();
    } else if (isv("-h")) {
        replaceSds(&config.hostip, value());
    } else if (isv("-r")) {
        // A negative or very large repeat count is accepted here; only non-numbers and values
        // beyond a long are refused.
        config.repeat = numberValue(arg, value(), repeatRange);
    } else if (isv("-i")) {
        // The pause between repeats, in microseconds.
        config.interval = secondsValue(arg, value());
    } else if (isv("-u")) {
        char *uri = value();
        UriSecret secret = parseUri(uri);
        hideArgument(uri + secret.offset, secret.length);
    } else if (isv("-d")) {
        replaceSds(&config.mb_delim, value());
    } else if (isv("-D")) {
        replaceSds(&config.cmd_delim, value());
    } else if (is("--mono")) {
        config.mono = 1;
    } else if (is("--latency-history")) {
        // --latency-history also turns on plain latency mode.
        config.latency_mode = 1;
        config.latency_history = 1;
    } else if (isv("--lru-test")) {
        // The sample size is bounded to 2^53, so every key number drawn through a double stays
        // exact.
        config.lru_test_mode = 1;
        config.lru_test_sample_size = numberValue(arg, value(), keysRange);
    } else if (isv("--pattern")) {
        replaceSds(&config.pattern, value());
    } else if (isv("--quoted-pattern")) {
        // The old pattern is freed first. A value that does not unquote to exactly one word leaves
        // the pattern null and exits.
        hi_sdsfree(config.pattern);
        config.pattern = unquoteCString(value());
        if (!config.pattern) {
            fprintf(stderr, "Invalid quoted string specified for --quoted-pattern.\n");
            exit(1);
        }
    } else if (isv("--intrinsic-latency")) {
        config.intrinsic_latency_mode = 1;
        // At least 1 second, and at most INT_MAX, so the cast keeps the value.
        config.intrinsic_latency_duration =
            static_cast<int>(numberValue(arg, value(), durationRange));
    } else if (isv("--vdb")) {
        config.getvdb_mode = 1;
        // The file name is borrowed from argv.
        config.vdb_filename = value();
    } else if (is("--memkeys")) {
        // Resets the sample count to 0, so a later --memkeys overrides an earlier
        // --memkeys-samples.
        config.memkeys = 1;
        config.memkeys_samples = 0;
    } else if (isv("--memkeys-samples")) {
        config.memkeys = 1;
        config.memkeys_samples = static_cast<unsigned>(numberValue(arg, value(), samplesRange));
    } else if (is("--ldb")) {
        // Forces raw output. A --csv or --no-raw given later still changes it again, since options
        // apply in order.
        config.eval_ldb = 1;
        config.output = OUTPUT_RAW;
    } else if (is("--ldb-sync-mode")) {
        config.eval_ldb = 1;
        config.eval_ldb_sync = 1;
        config.output = OUTPUT_RAW;
    } else if (is("-v") || is("--version")) {
        // Unlike usage, the version goes to standard output and exits with status 0.
        hisds version = cliVersion();
        printf("vorn-cli %s\n", version);
        hi_sdsfree(version);
        exit(0);
    } else if (isv("--show-pushes")) {
        // Only the first letter counts, in either case: "Yes" turns pushes on and "nope" turns
        // them off. Any other value prints a warning, leaves push_output as it was, and parsing
        // goes on.
        const char *yn = value();
        if (!strncasecmp(yn, "n", 1))
            config.push_output = 0;
        else if (!strncasecmp(yn, "y", 1))
            config.push_output = 1;
        else
            fprintf(stderr, "Unknown --show-pushes value '%s' (valid: '[y]es', '[n]o')\n", yn);
    } else if (isv("--cluster-threshold")) {
        const char *v = value();
        if (!cliParseReal(v, &cm->threshold)) cliInvalidNumber(arg, v, "a number");
    } else if (is("--cluster")) {
        // A second --cluster prints the help and exits.
        if (cm->name != nullptr) usage();
        // The word after --cluster is always the sub-command name, even when it starts with '-'.
        char *name = value();
        // The sub-command's arguments run up to the next option.
        int j = *i + 1;
        while (j < argc && argv[j][0] != '-')
            j++;
        // Example: "--cluster add-node a b --cluster-slave" gives name add-node with 2 arguments.
        // *i is left on "b", so the loop resumes at --cluster-slave.
        createClusterManagerCommand(name, j - (*i + 1), argv + *i + 1);
        *i = j - 1;
    } else if (isv("--cluster-weight")) {
        // A second --cluster-weight exits with status 1, whether or not the first one found any
        // weights.
        if (cm->weight != nullptr) {
            fprintf(stderr, "WARNING: you cannot use --cluster-weight more than once.\n"
                            "You can set more weights by adding them as a space-separated "
                            "list, ie:\n--cluster-weight n1=w n2=w\n");
            exit(1);
        }
        int wargc = 0;
        // Takes the following words that contain '=' and do not start with "--", stopping at the
        // first word that fails either test.
        for (int w = *i + 1; w < argc; w++) {
            if (!strncmp(argv[w], "--", 2) || !strchr(argv[w], '=')) break;
            wargc++;
        }
        // Weights stay pointers into argv, and *i moves past them.
        if (wargc > 0) {
            cm->weight = argv + *i + 1;
            cm->weight_argc = wargc;
            *i += wargc;
        } else if (weight_missed == nullptr) {
            // Only the first such word is kept, and *i is not advanced, so that word is then read
            // as usual. The refusal comes only after parsing, and only when a cluster command was
            // given.
            weight_missed = argv[*i + 1];
        }
    } else {
        // Not a special option: parseOptions then decides between an unknown option and a command
        // word.
        return false;
    }
    return true;
}

// A name found in an earlier table shadows the same name in a later one. When a value-taking name
// is the last word, it falls through to parseSpecialOption and then to the unknown-option exit.
int parseOptions(int argc, char **argv) {
    clusterManagerCommand *cm = &config.cluster_manager_command;
    // Cleared so that a --cluster-weight without weights from an earlier run is not reported
    // again.
    weight_missed = nullptr;
    int i;
    for (i = 1; i < argc; i++) {
        const char *arg = argv[i];
        const bool hasval = i + 1 < argc;

        if (const SwitchOption *o = findOption(switchOptions, arg)) {
            *o->field = o->value;
        } else if (const FlagOption *o = findOption(clusterFlagOptions, arg)) {
            cm->flags |= o->flag;
        } else if (const StringOption *o = hasval ? findOption(stringOptions, arg) : nullptr) {
            // A plain value is borrowed from argv; a secret is copied and its argv text
            // overwritten.
            char *v = argv[++i];
            if (o->secret) {
                *o->field = cliConfigKeepString(hi_sdsnew(v));
                hideArgument(v, strlen(v));
            } else {
                *o->field = v;
            }
        } else if (const IntOption *o = hasval ? findOption(intOptions, arg) : nullptr) {
            *o->field = static_cast<int>(numberValue(arg, argv[++i], *o->range));
            // Records that these two values came from the command line, comparing field addresses
            // to tell those rows apart.
            if (o->field == &cm->timeout) cm->timeout_given = 1;
            if (o->field == &cm->pipeline) cm->pipeline_given = 1;
        } else if (const ExtraOption *o = findExtraOption(arg, hasval)) {
            // Takes the next word only for a value-taking row, which findExtraOption has already
            // checked exists.
            o->apply(arg, o->value ? argv[++i] : nullptr);
        } else if (parseSpecialOption(argc, argv, &i)) {
            continue;
        } else if (arg[0] == '-') {
            // Any word starting with '-', "-" alone included, exits here once no table or special
            // rule has taken it.
            unrecognizedOption(arg);
        } else if (cm->name == nullptr) {
            // Without a cluster command, the first word that is no option ends parsing, and its
            // index is returned.
            break; // the first command word
        } else if (cm->argc == 0) {
            // Words after a cluster sub-command and its options are its
            // arguments, unless it had some right after its name.
            int j = i + 1;
            while (j < argc && argv[j][0] != '-')
                j++;
            // A sub-command with no arguments right after its name takes the next run of
            // non-option words. For example, "--cluster check --cluster-yes h:7000" gives check
            // the argument "h:7000".
            cm->argc = j - i;
            cm->argv = argv + i;
            i = j - 1;
        }
    }
    // Checked only after every word is read, so the refusal applies only when a cluster command
    // was given.
    if (cm->name != nullptr && weight_missed != nullptr)
        cliInvalidNumber("--cluster-weight", weight_missed, "<node>=<weight> words");
    // argc when parsing ran past the last word, else the index of the first command word.
    return i;
}

void parseEnv(void) {
    // VORNCLI_AUTH is used only when no -a, --pass or URI password set config.auth, so the command
    // line takes precedence. The pointer borrows the environment's text.
    const char *auth = getenv("VORNCLI_AUTH");
    if (auth != nullptr && config.auth == nullptr) config.auth = const_cast<char *>(auth);
    // Only the exact text "1" turns on the yes flag; any other value leaves the flags unchanged.
    const char *yes = getenv("VORNCLI_CLUSTER_YES");
    if (yes != nullptr && !strcmp(yes, "1"))
        config.cluster_manager_command.flags |= CLUSTER_MANAGER_CMD_FLAG_YES;
}
