// The help screen of vorn-cli, made from the option rows.
#pragma once

#include "cli/option_table.h"

// Prints the help screen on standard error and exits with status 1: the
// screen rows, the part after them (cluster note, examples), then the
// block of additional options.
[[noreturn]] void cliUsage(const cliOptionTable &table);

// The part of the help screen after the options (cluster note, examples).
const char *cliHelpTail(void);
