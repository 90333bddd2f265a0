// Small start-up helpers of vorn-cli: the version text, whether the terminal
// takes colours, and the argument-splitting rule for one quoted word.
#pragma once

#include "hivorn/sds.h"

// The version text; the caller frees it.
hisds cliVersion(void);

// The one string that str denotes under the argument-splitting rules, or
// null when it denotes none or several.
hisds unquoteCString(const char *str);

// True when TERM names an xterm-compatible terminal and colours are allowed
// (cli/color.h).
int isColorTerm(void);
