// What vorn-cli reads from its environment, its standard input and the
// terminal at start: the password variable, per-user file paths, the last
// argument from standard input and a masked password prompt.
#pragma once

#include "hivorn/sds.h"

// VORNCLI_AUTH: the password, when none was given on the command line.
void cliReadEnv(void);

// Reads one line from the terminal with masked echo. Returns a new string, or
// null at end of input.
hisds askPassword(const char *prompt);

// All of standard input as one string; a read error exits with status 1.
hisds readArgFromStdin(void);

// Path of a per-user file: $envoverride when set and non-empty (null for
// "/dev/null"), else $HOME/dotfilename, else null.
hisds getDotfilePath(const char *envoverride, const char *dotfilename);
