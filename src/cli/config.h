// The process-wide configuration and run-state record of vorn-cli.
//
// Option parsing (the option rows) is the only writer of the option-derived
// fields; the connection and command code write the run-time fields (dbnum,
// prompt, in_multi, ...). Strings marked "borrowed" point into the argument
// vector or the environment and live as long as the process.
#pragma once

#include "hivorn/sds.h"

// Reply forms selected by config.output.
#define OUTPUT_STANDARD 0
#define OUTPUT_RAW 1
#define OUTPUT_CSV 2
#define OUTPUT_JSON 3

// Default of config.pipe_timeout, in seconds; also shown on the help screen.
#define VORN_CLI_DEFAULT_PIPE_TIMEOUT 30

// TLS settings; every string is borrowed from the argument vector.
struct cliSSLconfig {
    char *sni;
    char *cacert;
    char *cacertdir;
    int skip_cert_verify;
    char *cert;
    char *key;
    char *ciphers;
    char *ciphersuites;
};

struct cliConfig {
    hisds hostip;
    int hostport;
    char *hostsocket; // borrowed; replaces host and port when set
    int tls;
    cliSSLconfig sslconfig;
    long repeat;
    long interval; // microseconds
    int dbnum;     // database selected on the current connection
    int input_dbnum;
    int interactive;
    int shutdown;
    int monitor_mode;
    int pubsub_mode;
    int latency_mode;
    int latency_dist_mode;
    int latency_history;
    int mono; // --mono: the latency spectrum in shades of grey
    int lru_test_mode;
    long long lru_test_sample_size;
    int cluster_mode;
    int cluster_reissue_command;
    int cluster_send_asking;
    int slave_mode;
    int pipe_mode;
    int pipe_timeout;
    int getvdb_mode;
    int stat_mode;
    int scan_mode;
    int intrinsic_latency_mode;
    int intrinsic_latency_duration;
    hisds pattern;
    char *vdb_filename; // borrowed
    int bigkeys;
    int memkeys;
    unsigned memkeys_samples;
    int hotkeys;
    int stdinarg;
    char *auth;
    int askpass;
    char *user;
    int output; // OUTPUT_STANDARD, OUTPUT_RAW, OUTPUT_CSV or OUTPUT_JSON
    int push_output;
    hisds mb_delim;
    hisds cmd_delim;
    char prompt[128];
    char *eval; // borrowed
    int eval_ldb;
    int eval_ldb_sync;
    int eval_ldb_end;
    int enable_ldb_on_eval;
    int last_cmd_type;
    int verbose;
    int set_errcode;
    int no_auth_warning;
    int vosp3;
    int disable_motd;
    int in_multi;
    int pre_multi_dbnum;
    int quoted_input;
    int force_mode;
    long long timeout; // -t: bound on connecting and on every blocking read and write,
                       // in microseconds; 0 for none
    int ip_family;     // -4 / -6: host names resolve to addresses of this kind only
                       // (4 or 6); 0 for either
    char *client_name; // --name (borrowed): CLIENT SETNAME on every new connection
    // Key-space walks and latency lines beyond the basic reports.
    int keystats;                   // --keystats
    unsigned keystats_samples;      // MEMORY USAGE SAMPLES of --keystats; 0 sends none
    int keystats_top;               // --top: keys in each top list; 0 for 10
    char *pattern_delimiters;       // --pattern-delimiter (borrowed); null for ":"
    unsigned long long scan_cursor; // --cursor: where every walk starts
    long long scan_count;           // --count: SCAN COUNT of every walk; 0 sends none
    int all_nodes;                  // --all-nodes: walk every master of the cluster
    double percentiles[16];         // --percentiles, in the order given
    int percentiles_count;
};

extern cliConfig config;

// Interactive preferences.
struct cliPreferences {
    int hints;         // show argument hints
    int keycompletion; // Tab asks the server for key names too
    int confirm;       // ask before commands that destroy data or stop a server
    int pager;         // replies taller than the window go through the pager
};

extern cliPreferences pref;

// Puts config and pref to their start-up defaults,
// releasing the strings the previous values owned. output / push_output
// follow the terminal test (standard output is a terminal, or FAKETTY is set).
void cliConfigSetDefaults(void);

// Hands a string that config.auth, config.user or a cluster password field
// will point at to the configuration, which frees it on the next
// cliConfigSetDefaults. Returns s.
char *cliConfigKeepString(hisds s);
