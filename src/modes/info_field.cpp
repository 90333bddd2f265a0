#include "modes/info_field.h"

#include <cstdlib>
#include <cstring>
#include <string>

int64_t getLongInfoField(const char *info, const char *field) {
    const size_t flen = strlen(field);
    if (flen == 0) return INT64_MIN;
    // Only a whole name at the start of a line counts: "loading" is not
    // "async_loading", nor "used_memory" the start of "used_memory_human".
    const char *p = info;
    for (;; p += flen) {
        p = strstr(p, field);
        if (p == nullptr) return INT64_MIN;
        if ((p == info || p[-1] == '\n') && (p[flen] == ':' || p[flen] == '=')) break;
    }
    p += flen + 1;
    size_t len = strcspn(p, "\r,");
    std::string value(p, len);
    return strtoll(value.c_str(), nullptr, 10);
}
