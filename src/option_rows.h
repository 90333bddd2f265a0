// The option rows of vorn-cli: every option described once (see
// cli/option_table.h), and the start-up steps that read them.
//
// Adding an option is adding its row: to option_rows.cpp for an option of
// the client (a field of `config`), to cluster/option_rows.cpp for one of
// the cluster manager (a field of `cluster_manager_command`). The row names
// the option, what follows it, its placeholder, help lines and section, and
// what it sets (`target`, `value`, `range`) or does (`then`, a small
// function or lambda). The parser, the help screen or the block of
// additional options, the man page and the shell completions pick it up.
#pragma once

#include "cli/option_table.h"

extern const cliOptionTable vornOptionTable;

// The defaults of the configuration and of the cluster manager's options.
void setDefaults(void);

// Reads the options from argv[1] on and returns the index of the first
// command word (argc when there is none). Errors print their message on
// standard error and exit with status 1; --help prints the help screen,
// --version the version (status 0).
int parseOptions(int argc, char **argv);

// VORNCLI_AUTH (password, when none was given) and VORNCLI_CLUSTER_YES.
void parseEnv(void);

// Prints the help screen on standard error and exits with status 1.
[[noreturn]] void usage(void);
