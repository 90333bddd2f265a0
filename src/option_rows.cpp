/*
 * Defines the client's command-line options as a table of rows. Each row names an option and may
 * give an argument kind, help lines, a config field to fill, a number range, a fixed value to
 * store, a `then` action and an `alone` action. The rows, followed by the cluster manager's group,
 * make up vornOptionTable. parseOptions hands that table to cliParseOptions, and usage prints the
 * help screen from the same table, so the help follows the row order. setDefaults and parseEnv
 * each run the client's step first and then the cluster manager's.
 */
#include "option_rows.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <strings.h>

#include "cli/config.h"
#include "cli/environment.h"
#include "cli/help_screen.h"
#include "cli/numbers.h"
#include "cli/option_parser.h"
#include "cli/options.h"
#include "cli/uri.h"
#include "cluster/options.h"

namespace {

// What the numbers of the options must be. A value outside its range is
// refused: it would otherwise be wrapped or cut into another number.
const cliNumberRange anyInt = {"a whole number", INT_MIN, INT_MAX};
// The full range of long, so -r also accepts negative counts.
const cliNumberRange repeatRange = {"a whole number", LONG_MIN, LONG_MAX};
// 0 is allowed. Because --memkeys writes 0 into memkeys_samples, "--memkeys-samples 5 --memkeys"
// ends with 0 samples, while the opposite order keeps 5.
const cliNumberRange samplesRange = {"a whole number, 0-4294967295", 0, UINT_MAX};
// Key numbers are drawn through a double, which holds every whole number
// up to 2^53 exactly; a larger key space would draw only a few keys.
const cliNumberRange keysRange = {"a whole number, 1-9007199254740992", 1, 9007199254740992LL};
// A test of no time has no average to compare the worst run with.
const cliNumberRange durationRange = {"seconds, 1-2147483647", 1, INT_MAX};

// Two levels are needed so the argument is expanded before # turns it into text. With TEXT_OF
// alone, the help line would show the macro's name instead of its number.
#define TEXT_OF(x) #x
#define NUMBER_TEXT(x) TEXT_OF(x)
// Stringified for the --pipe-timeout help line, where it is joined at compile time with the
// literals around it.
#define PIPE_TIMEOUT_TEXT NUMBER_TEXT(VORN_CLI_DEFAULT_PIPE_TIMEOUT)

// Key-space walks: keys per top list, and SCAN's COUNT.
const cliNumberRange topRange = {"a whole number, 1-10000", 1, 10000};
// COUNT is an int-sized number on the wire here; 0 and negatives are refused.
const cliNumberRange scanCountRange = {"a whole number, 1-2147483647", 1, INT_MAX};

// The actions of more than one row, or of more than a line.

void showUsage(const cliOptionUse &use) {
    // Passes the whole table, so the help shows every group. It is the action of --help and the
    // `alone` action of -h and --cluster.
    cliUsage(use.table);
}

void showVersion(const cliOptionUse &) {
    // cliVersion returns an sds string that must be freed with hi_sdsfree. Used for both --version
    // and -v, and it always exits 0.
    hisds version = cliVersion();
    printf("vorn-cli %s\n", version);
    hi_sdsfree(version);
    exit(0);
}

// --cursor: whatever unsigned 64-bit number the server handed out.
void scanCursor(const cliOptionUse &use) {
    // Parsed by hand so that every value from 0 to 2^64-1 is accepted.
    const char *value = use.value;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(value, &end, 10);
    // strtoull skips leading spaces and accepts a sign, and "-1" would wrap to
    // 18446744073709551615. Requiring a digit first refuses these and the empty string. The check
    // on *end refuses trailing text, and errno catches values above 2^64-1.
    if (value[0] < '0' || value[0] > '9' || *end != '\0' || errno != 0)
        cliInvalidNumber(use.row.name, value, "a whole number, 0-18446744073709551615");
    config.scan_cursor = v;
}

// --percentiles: a comma-separated list, each above 0 and at most 100.
void latencyPercentiles(const cliOptionUse &use) {
    // Keeps in step with the 16 slots filled below; the text is what cliInvalidNumber prints.
    const char *what = "numbers above 0 and up to 100, comma-separated, at most 16";
    const char *p = use.value;
    int n = 0;
    while (true) {
        char *end = nullptr;
        errno = 0;
        // Each item starts at p; strtod leaves end at the first character it did not use.
        double d = strtod(p, &end);
        // end == p means nothing was parsed, for example after a trailing comma in "50,". NaN
        // fails d > 0 and "inf" fails d <= 100. n < 16 is checked before storing, so a seventeenth
        // item is refused.
        bool ok = end != p && errno == 0 && d > 0 && d <= 100 && (*end == ',' || *end == '\0') &&
                  n < 16 && *p != ' ' && *p != '+' && *p != '-';
        if (!ok) cliInvalidNumber(use.row.name, use.value, what);
        config.percentiles[n++] = d;
        // For "50,99,99.9" the loop stores 50, 99 and 99.9, stepping past each comma, and stops at
        // the final '\0' with n = 3.
        if (*end == '\0') break;
        p = end + 1;
    }
    // The count is set only after the whole list passes.
    config.percentiles_count = n;
}

void showPushes(const cliOptionUse &use) {
    const char *yn = use.value;
    // Only the first letter is compared, ignoring case, so "yes", "Y" and "yeah" all enable
    // pushes.
    if (!strncasecmp(yn, "n", 1))
        config.push_output = 0;
    else if (!strncasecmp(yn, "y", 1))
        config.push_output = 1;
    else
        fprintf(stderr, "Unknown --show-pushes value '%s' (valid: '[y]es', '[n]o')\n", yn);
}

void quotedPattern(const cliOptionUse &use) {
    // Frees the pattern set by --pattern or an earlier --quoted-pattern before replacing it, so
    // only the last one counts.
    hi_sdsfree(config.pattern);
    config.pattern = unquoteCString(use.value);
    // A null result means the quoting could not be read, and the client exits with status 1.
    if (!config.pattern) {
        fprintf(stderr, "Invalid quoted string specified for --quoted-pattern.\n");
        exit(1);
    }
}

// Only one sub-command: a second --cluster shows the help screen.
void takeClusterCommand(const cliOptionUse &use) {
    // The name is set by the first --cluster, so a second one prints the help screen.
    if (cluster_manager_command.name != nullptr) cliUsage(use.table);
    // Gets the argument vector and the current index so the sub-command can take its own words.
    clusterManagerTakeCommand(use.argc, use.argv, use.i);
}

// The options of the client itself, in the order of the help screen, then
// the additional and the other ones; the cluster manager's follow in its
// own group (cluster/option_rows.cpp).
const cliOptionRow rows[] = {
    {.name = "-h",
     .arg = cliArg::Host,
     .placeholder = "<hostname>",
     .help = {"Server hostname (default: 127.0.0.1)."},
     .target = cliSdsTarget{&config.hostip},
     .alone = showUsage},
    {.name = "-p",
     .arg = cliArg::Integer,
     .placeholder = "<port>",
     .help = {"Server port (default: 6379)."},
     .target = &config.hostport,
     .range = &cliPortRange},
    {.name = "-s",
     .arg = cliArg::File,
     .placeholder = "<socket>",
     .help = {"Server socket (overrides hostname and port)."},
     .target = &config.hostsocket},
    {.name = "-a",
     .arg = cliArg::Secret,
     .placeholder = "<password>",
     .help = {"Password to use when connecting to the server.",
              "You can also use the VORNCLI_AUTH environment",
              "variable to pass this password more safely",
              "(if both are used, this argument takes precedence)."},
     .target = &config.auth},
    {.name = "--user",
     .arg = cliArg::Text,
     .placeholder = "<username>",
     .help = {"Used to send ACL style 'AUTH username pass'. Needs -a."},
     .target = &config.user},
    {.name = "--pass",
     .arg = cliArg::Secret,
     .placeholder = "<password>",
     .help = {"Alias of -a for consistency with the new --user option."},
     .target = &config.auth},
    {.name = "--askpass",
     .help = {"Force user to input password with mask from STDIN.",
              "If this argument is used, '-a' and VORNCLI_AUTH",
              "environment variable will be ignored."},
     .target = &config.askpass},
    {.name = "-u",
     .arg = cliArg::Text,
     .placeholder = "<uri>",
     .help = {"Server URI."},
     .then = [](const cliOptionUse &u) { parseVornUriArgument(u.value); }},
    {.name = "-r",
     .arg = cliArg::Integer,
     .placeholder = "<repeat>",
     .help = {"Execute specified command N times."},
     .target = &config.repeat,
     .range = &repeatRange},
    {.name = "-i",
     .arg = cliArg::Seconds,
     .placeholder = "<interval>",
     .help = {"When -r is used, waits <interval> seconds per command.",
              "It is possible to specify sub-second times like -i 0.1."},
     .target = &config.interval},
    {.name = "-n",
     .arg = cliArg::Integer,
     .placeholder = "<db>",
     .help = {"Database number."},
     .target = &config.input_dbnum,
     .range = &cliDatabaseRange},
    {.name = "-3", .help = {"Start session in VOSP3 protocol mode."}, .target = &config.vosp3},
    {.name = "-x", .help = {"Read last argument from STDIN."}, .target = &config.stdinarg},
    {.name = "-d",
     .arg = cliArg::Text,
     .placeholder = "<delimiter>",
     .help = {"Delimiter between response bulks for raw formatting (default: \\n)."},
     .target = cliSdsTarget{&config.mb_delim}},
    {.name = "-D",
     .arg = cliArg::Text,
     .placeholder = "<delimiter>",
     .help = {"Delimiter between responses for raw formatting (default: \\n)."},
     .target = cliSdsTarget{&config.cmd_delim}},
    {.name = "-c",
     .help = {"Enable cluster mode (follow -ASK and -MOVED redirections)."},
     .target = &config.cluster_mode},
    {.name = "-e",
     .help = {"Return exit error code when command execution fails."},
     .target = &config.set_errcode},
    {.name = "--tls", .help = {"Establish a secure TLS connection."}, .target = &config.tls},
    {.name = "--sni",
     .arg = cliArg::Host,
     .placeholder = "<host>",
     .help = {"Server name indication for TLS."},
     .target = &config.sslconfig.sni},
    {.name = "--cacert",
     .arg = cliArg::File,
     .placeholder = "<file>",
     .help = {"CA Certificate file to verify with."},
     .target = &config.sslconfig.cacert},
    {.name = "--cacertdir",
     .arg = cliArg::Directory,
     .placeholder = "<dir>",
     .help = {"Directory where trusted CA certificates are stored.",
              "If neither cacert nor cacertdir are specified, the default",
              "system-wide trusted root certs configuration will apply."},
     .target = &config.sslconfig.cacertdir},
    {.name = "--insecure",
     .help = {"Allow insecure TLS connection by skipping cert validation."},
     .target = &config.sslconfig.skip_cert_verify},
    {.name = "--cert",
     .arg = cliArg::File,
     .placeholder = "<file>",
     .help = {"Client certificate to authenticate with."},
     .target = &config.sslconfig.cert},
    {.name = "--key",
     .arg = cliArg::File,
     .placeholder = "<file>",
     .help = {"Private key file to authenticate with."},
     .target = &config.sslconfig.key},
    {.name = "--tls-ciphers",
     .arg = cliArg::Text,
     .placeholder = "<list>",
     .help =
         {"Sets the list of prefered ciphers (TLSv1.2 and below)",
          "in order of preference from highest to lowest separated by colon (\":\").",
          "See the ciphers(1ssl) manpage for more information about the syntax of this string."},
     .target = &config.sslconfig.ciphers},
    {.name = "--tls-ciphersuites",
     .arg = cliArg::Text,
     .placeholder = "<list>",
     .help = {"Sets the list of prefered ciphersuites (TLSv1.3)",
              "in order of preference from highest to lowest separated by colon (\":\").",
              "See the ciphers(1ssl) manpage for more information about the syntax of this string,",
              "and specifically for TLSv1.3 ciphersuites."},
     .target = &config.sslconfig.ciphersuites},
    {.name = "--raw",
     .help = {"Use raw formatting for replies (default when STDOUT is", "not a tty)."},
     .target = &config.output,
     .value = OUTPUT_RAW},
    {.name = "--no-raw",
     .help = {"Force formatted output even when STDOUT is not a tty."},
     .target = &config.output,
     .value = OUTPUT_STANDARD},
    {.name = "--quoted-input",
     .help = {"Force input to be handled as quoted strings."},
     .target = &config.quoted_input},
    {.name = "--csv",
     .help = {"Output in CSV format."},
     .target = &config.output,
     .value = OUTPUT_CSV},
    {.name = "--show-pushes",
     .arg = cliArg::Text,
     .placeholder = "<yn>",
     .help = {"Whether to print VOSP3 PUSH messages.  Enabled by default when",
              "STDOUT is a tty but can be overriden with --show-pushes no."},
     .then = showPushes},
    {.name = "--stat",
     .help = {"Print rolling stats about server: mem, clients, ..."},
     .target = &config.stat_mode},
    {.name = "--latency",
     .help = {"Enter a special mode continuously sampling latency.",
              "If you use this mode in an interactive session it runs",
              "forever displaying real-time stats. Otherwise if --raw or",
              "--csv is specified, or if you redirect the output to a non",
              "TTY, it samples the latency for 1 second (you can use",
              "-i to change the interval), then produces a single output", "and exits."},
     .target = &config.latency_mode},
    {.name = "--latency-history",
     .help = {"Like --latency but tracking latency changes over time.",
              "Default time interval is 15 sec. Change it using -i."},
     .target = &config.latency_history,
     .then = [](const cliOptionUse &) { config.latency_mode = 1; }},
    {.name = "--latency-dist",
     .help = {"Shows latency as a spectrum, requires xterm 256 colors.",
              "Default time interval is 1 sec. Change it using -i."},
     .target = &config.latency_dist_mode},
    {.name = "--lru-test",
     .arg = cliArg::Integer,
     .placeholder = "<keys>",
     .help = {"Simulate a cache workload with an 80-20 distribution."},
     .target = &config.lru_test_sample_size,
     .range = &keysRange,
     .then = [](const cliOptionUse &) { config.lru_test_mode = 1; }},
    {.name = "--replica",
     .help = {"Simulate a replica showing commands received from the master."},
     .target = &config.slave_mode},
    {.name = "--vdb",
     .arg = cliArg::File,
     .placeholder = "<filename>",
     .help = {"Transfer an VDB dump from remote server to local file.",
              "Use filename of \"-\" to write to stdout."},
     .target = &config.vdb_filename,
     .then = [](const cliOptionUse &) { config.getvdb_mode = 1; }},
    {.name = "--pipe",
     .help = {"Transfer raw Vorn protocol from stdin to server."},
     .target = &config.pipe_mode},
    {.name = "--pipe-timeout",
     .arg = cliArg::Integer,
     .placeholder = "<n>",
     .help = {"In --pipe mode, abort with error if after sending all data.",
              "no reply is received within <n> seconds.",
              "Default timeout: " PIPE_TIMEOUT_TEXT ". Use 0 to wait forever."},
     .target = &config.pipe_timeout,
     .range = &anyInt},
    {.name = "--bigkeys",
     .help = {"Sample Vorn keys looking for keys with many elements (complexity)."},
     .target = &config.bigkeys},
    {.name = "--memkeys",
     .help = {"Sample Vorn keys looking for keys consuming a lot of memory."},
     .target = &config.memkeys,
     .then = [](const cliOptionUse &) { config.memkeys_samples = 0; }},
    {.name = "--memkeys-samples",
     .arg = cliArg::Integer,
     .placeholder = "<n>",
     .help = {"Sample Vorn keys looking for keys consuming a lot of memory.",
              "And define number of key elements to sample"},
     .target = &config.memkeys_samples,
     .range = &samplesRange,
     .then = [](const cliOptionUse &) { config.memkeys = 1; }},
    {.name = "--hotkeys",
     .help = {"Sample Vorn keys looking for hot keys.",
              "only works when maxmemory-policy is *lfu."},
     .target = &config.hotkeys},
    {.name = "--scan",
     .help = {"List all keys using the SCAN command."},
     .target = &config.scan_mode},
    {.name = "--pattern",
     .arg = cliArg::Text,
     .placeholder = "<pat>",
     .help = {"Keys pattern when using the --scan, --bigkeys or --hotkeys",
              "options (default: *)."},
     .target = cliSdsTarget{&config.pattern}},
    {.name = "--quoted-pattern",
     .arg = cliArg::Text,
     .placeholder = "<pat>",
     .help = {"Same as --pattern, but the specified string can be",
              "quoted, in order to pass an otherwise non binary-safe string."},
     .then = quotedPattern,
     .indent = 25},
    {.name = "--intrinsic-latency",
     .arg = cliArg::Integer,
     .placeholder = "<sec>",
     .help = {"Run a test to measure intrinsic system latency.",
              "The test will run for the specified amount of seconds."},
     .target = &config.intrinsic_latency_duration,
     .range = &durationRange,
     .then = [](const cliOptionUse &) { config.intrinsic_latency_mode = 1; }},
    {.name = "--eval",
     .arg = cliArg::File,
     .placeholder = "<file>",
     .help = {"Send an EVAL command using the Lua script at <file>."},
     .target = &config.eval},
    {.name = "--ldb",
     .help = {"Used with --eval enable the Vorn Lua debugger."},
     .target = &config.eval_ldb,
     .then = [](const cliOptionUse &) { config.output = OUTPUT_RAW; }},
    {.name = "--ldb-sync-mode",
     .help = {"Like --ldb but uses the synchronous Lua debugger, in",
              "this mode the server is blocked and script changes are",
              "not rolled back from the server memory."},
     .target = &config.eval_ldb_sync,
     .then =
         [](const cliOptionUse &) {
             // --ldb-sync-mode also turns on eval_ldb and raw output, as --ldb's action does, so
             // it works without --ldb.
             config.eval_ldb = 1;
             config.output = OUTPUT_RAW;
         }},
    {.name = "--cluster",
     .arg = cliArg::Command,
     .placeholder = "<command> [args...] [opts...]",
     .help = {"", "Cluster Manager command and arguments (see below)."},
     .then = takeClusterCommand,
     .alone = showUsage},
    {.name = "--verbose", .help = {"Verbose mode."}, .target = &config.verbose},
    {.name = "--no-auth-warning",
     .help = {"Don't show warning message when using password on command", "line interface."},
     .target = &config.no_auth_warning},
    {.name = "--force",
     .help = {"Ignore validation and safety checks"},
     .target = &config.force_mode},
    {.name = "--help", .help = {"Output this help and exit."}, .then = showUsage},
    {.name = "--version", .help = {"Output version and exit."}, .then = showVersion},
    {.name = "-t",
     .arg = cliArg::Seconds,
     .placeholder = "<seconds>",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"Give up connecting, and any read or write on the connection,",
              "after <seconds> (sub-second times like -t 0.5 work too).",
              "Default: 0, wait as long as it takes."},
     .target = &config.timeout},
    {.name = "--json",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"Output every reply as one JSON document on one line, and",
              "JSON reports from --scan, --bigkeys, --memkeys, --hotkeys,",
              "--keystats, --stat and the --latency modes. Bytes that are",
              "not UTF-8 are written as \\udc80-\\udcff."},
     .target = &config.output,
     .value = OUTPUT_JSON},
    {.name = "-4",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"Resolve host names to IPv4 addresses only."},
     .target = &config.ip_family,
     .value = 4},
    {.name = "-6",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"Resolve host names to IPv6 addresses only."},
     .target = &config.ip_family,
     .value = 6},
    {.name = "--name",
     .arg = cliArg::Text,
     .placeholder = "<name>",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"Name every connection, and every reconnection, with",
              "CLIENT SETNAME <name>; a refused name is a warning."},
     .target = &config.client_name},
    {.name = "--keystats",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"Sizes and memory of every key: per-type percentiles, the",
              "top keys by memory and by size, and memory by key pattern."},
     .target = &config.keystats},
    {.name = "--keystats-samples",
     .arg = cliArg::Integer,
     .placeholder = "<n>",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"", "--keystats with MEMORY USAGE ... SAMPLES <n>."},
     .target = &config.keystats_samples,
     .range = &samplesRange,
     .then = [](const cliOptionUse &) { config.keystats = 1; }},
    {.name = "--top",
     .arg = cliArg::Integer,
     .placeholder = "<n>",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"--keystats: keys in each top list. Default: 10."},
     .target = &config.keystats_top,
     .range = &topRange},
    {.name = "--pattern-delimiter",
     .arg = cliArg::Text,
     .placeholder = "<chars>",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"", "--keystats: split key names into pattern segments at",
              "any of <chars>. Default: \":\"."},
     .target = &config.pattern_delimiters},
    {.name = "--cursor",
     .arg = cliArg::Text,
     .placeholder = "<n>",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"Start a key-space walk at SCAN cursor <n>, as printed by a",
              "walk cut short with Ctrl-C."},
     .then = scanCursor},
    {.name = "--count",
     .arg = cliArg::Integer,
     .placeholder = "<n>",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"Send SCAN ... COUNT <n> in every key-space walk."},
     .target = &config.scan_count,
     .range = &scanCountRange},
    {.name = "--all-nodes",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"--scan, --bigkeys, --memkeys, --hotkeys, --keystats: walk",
              "every master of the cluster the node belongs to, at once."},
     .target = &config.all_nodes},
    {.name = "--percentiles",
     .arg = cliArg::Text,
     .placeholder = "<list>",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"", "--latency, --latency-history: also show these",
              "percentiles (e.g. 50,99,99.9) on every line."},
     .then = latencyPercentiles},
    {.name = "--progress",
     .section = CLI_OPTION_ADDITIONAL,
     .help = {"reshard, rebalance, import, backup: a status line on",
              "standard error (slots or keys done, keys per second, time",
              "elapsed and left), redrawn on a terminal, else every 5 s."},
     .target = &cluster_manager_command.progress},
    {.name = "-v",
     .section = CLI_OPTION_OTHER,
     .help = {"Same as --version."},
     .then = showVersion},
    {.name = "--slave",
     .section = CLI_OPTION_OTHER,
     .help = {"Same as --replica."},
     .target = &config.slave_mode},
    {.name = "--mono",
     .section = CLI_OPTION_OTHER,
     .help = {"Draw the --latency-dist spectrum in shades of grey."},
     .target = &config.mono},
    {.name = "--no-motd",
     .section = CLI_OPTION_OTHER,
     .help = {"Do not fetch the message of the day when the shell starts."},
     .target = &config.disable_motd},
};

// Wraps the array with its element count, taken at compile time by std::size.
const cliOptionRows clientRows = {rows, std::size(rows)};
// Group order decides the help screen: client rows first, then the cluster manager's.
const cliOptionRows *const groups[] = {&clientRows, &clusterOptionRows};

} // namespace

// The groups are passed along with two cluster manager functions that the parser receives.
const cliOptionTable vornOptionTable = {groups, std::size(groups), clusterManagerTakeWord,
                                        clusterManagerOptionsDone};

// Client defaults first, then the cluster manager's command defaults.
void setDefaults(void) {
    cliConfigSetDefaults();
    clusterManagerCommandSetDefaults();
}

int parseOptions(int argc, char **argv) {
    // Returns whatever cliParseOptions returns for this table.
    return cliParseOptions(vornOptionTable, argc, argv);
}

// Reads the client's environment variables, then the cluster manager's.
void parseEnv(void) {
    cliReadEnv();
    clusterManagerReadEnv();
}

void usage(void) {
    // Prints the help screen of the whole table, both groups.
    cliUsage(vornOptionTable);
}
