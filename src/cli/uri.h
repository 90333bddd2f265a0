// Server URIs: vorn://[[user:]password@]host[:port][/db], and vorns:// for
// TLS.
#pragma once

#include <cstddef>

#include "hivorn/sds.h"

// Fills host, port, database, user, password and TLS from a
// vorn:// or vorns:// URI; an invalid URI exits with status 1.
void parseVornUri(const char *uri);

// The same for the URI given to -u, whose password is then overwritten in
// the argument vector.
void parseVornUriArgument(char *uri);

// Decodes %XX escapes of len bytes at pe into a new string; a malformed
// escape exits with status 1.
hisds percentDecode(const char *pe, size_t len);
