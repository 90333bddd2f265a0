#include "cli/json_string.h"

namespace {

// Length of the valid UTF-8 sequence at s (at most n bytes, s[0] at or above
// 0x80), or 0 when the bytes there are not one: overlong forms, surrogates
// and code points above U+10FFFF are refused, so every accepted sequence
// decodes unambiguously.
size_t utf8SequenceLength(const unsigned char *s, size_t n) {
    unsigned char b = s[0];
    size_t len;
    unsigned char lo = 0x80, hi = 0xbf; // range of the second byte
    if (b >= 0xc2 && b <= 0xdf) {
        len = 2;
    } else if (b >= 0xe0 && b <= 0xef) {
        len = 3;
        if (b == 0xe0) lo = 0xa0;
        if (b == 0xed) hi = 0x9f;
    } else if (b >= 0xf0 && b <= 0xf4) {
        len = 4;
        if (b == 0xf0) lo = 0x90;
        if (b == 0xf4) hi = 0x8f;
    } else {
        return 0;
    }
    if (n < len || s[1] < lo || s[1] > hi) return 0;
    for (size_t i = 2; i < len; i++)
        if ((s[i] & 0xc0) != 0x80) return 0;
    return len;
}

} // namespace

hisds cliJsonCatString(hisds o, const char *s, size_t len) {
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    o = hi_sdscatlen(o, "\"", 1);
    size_t run = 0; // bytes before i that are copied as they are
    auto flush = [&](size_t i) {
        if (run) o = hi_sdscatlen(o, s + i - run, run);
        run = 0;
    };
    for (size_t i = 0; i < len;) {
        unsigned char b = p[i];
        if (b >= 0x80) {
            size_t n = utf8SequenceLength(p + i, len - i);
            if (n) {
                run += n;
                i += n;
                continue;
            }
            flush(i);
            o = hi_sdscatprintf(o, "\\udc%02x", b);
            i++;
            continue;
        }
        const char *esc = nullptr;
        switch (b) {
        case '"':
            esc = "\\\"";
            break;
        case '\\':
            esc = "\\\\";
            break;
        case '\n':
            esc = "\\n";
            break;
        case '\r':
            esc = "\\r";
            break;
        case '\t':
            esc = "\\t";
            break;
        case '\b':
            esc = "\\b";
            break;
        case '\f':
            esc = "\\f";
            break;
        default:
            break;
        }
        if (esc) {
            flush(i);
            o = hi_sdscat(o, esc);
        } else if (b < 0x20 || b == 0x7f) {
            flush(i);
            o = hi_sdscatprintf(o, "\\u%04x", b);
        } else {
            run++;
        }
        i++;
    }
    flush(len);
    return hi_sdscatlen(o, "\"", 1);
}
