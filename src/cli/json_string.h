// JSON strings, for every JSON text the client writes (the --json output
// form and the cluster backup's nodes.json).
#pragma once

#include <cstddef>

#include "hivorn/sds.h"

// Appends len bytes as a JSON string, quotes included. Valid UTF-8 passes
// through; quotes, backslashes and control characters are escaped; every
// byte that is not part of a valid UTF-8 sequence is written as the lone low
// surrogate \udcXX (XX the byte, 80 to ff), so the original bytes come back
// by mapping U+DC80..U+DCFF to bytes after decoding, and a stray byte never
// reads back as the character of the same value.
hisds cliJsonCatString(hisds o, const char *s, size_t len);
