// Reads the command line by the option rows (cli/option_table.h).
#pragma once

#include "cli/option_table.h"

// Reads the options from argv[1] on and returns the index of the first
// command word (argc when there is none). Errors print their message on
// standard error and exit with status 1.
int cliParseOptions(const cliOptionTable &table, int argc, char **argv);

// Reads a pause or timeout in seconds (0-86400) into microseconds, or exits
// with the refusal message.
long long cliSecondsValue(const char *option, const char *text);
