// Mass insertion: standard input, already in the wire protocol, streamed to
// the server while the replies are read and counted.
#pragma once

#include <cstddef>

#include "hivorn/hivorn.h"

// The end of the input is proven by an ECHO of this many random bytes.
constexpr size_t PIPE_MAGIC_LEN = 20;
// "\r\n" (ending a last input line that had none), then the ECHO request
// carrying the magic bytes: this many bytes in all.
constexpr size_t PIPE_CLOSING_LEN = 43;

// Writes the closing command for magic into out.
void pipeClosingCommand(const char magic[PIPE_MAGIC_LEN], char out[PIPE_CLOSING_LEN]);
// Whether r is the echo of the closing command: a string of exactly the
// magic bytes.
bool pipeIsClosingEcho(const vornReply *r, const char magic[PIPE_MAGIC_LEN]);

// Runs on the current connection until every reply came back; ends the
// process with status 0, or 1 when a reply was an error or the transfer
// failed.
[[noreturn]] void pipeMode(void);
