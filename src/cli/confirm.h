// ":set confirm": commands that destroy data, stop a server or change its
// configuration are run only after the user answered yes.
#pragma once

#include <string>

#include "hivorn/sds.h"

// The name the question gives the command ("FLUSHALL", "CONFIG SET"), or
// "" when the command is not one that is asked about.
std::string cliConfirmName(int argc, hisds *argv);

// True when the command may run: confirmation is off, the session is not at
// a terminal, the command is not one that is asked about, or the answer to
// "Run <COMMAND> on <endpoint>? (y/N) " was y or yes.
bool cliConfirmCommand(int argc, hisds *argv);
