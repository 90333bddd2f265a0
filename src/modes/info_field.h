// Reading numbers out of the text of an INFO reply.
#pragma once

#include <cstdint>

// The number after field in info, where field is a whole name at the start
// of a line followed by its ':' or '=' (the first such line wins): it ends at
// the first '\r' or, when that comes earlier, the first ','. INT64_MIN when
// no line names the field.
int64_t getLongInfoField(const char *info, const char *field);
