// Reply writer: the same calls produce VOSP2 or VOSP3 bytes depending on the
// protocol the connection asked for with HELLO.
#include "server.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace dev {

// Writes the type character, the decimal value and CR LF. The to_chars bound leaves two bytes for
// CR LF, and 20 digits plus a sign fit in 32.
static void line(std::string &b, char type, long long n) {
    char tmp[32];
    tmp[0] = type;
    char *end = std::to_chars(tmp + 1, tmp + sizeof tmp - 2, n).ptr;
    *end++ = '\r';
    *end++ = '\n';
    b.append(tmp, size_t(end - tmp));
}

// Records that n more bytes have been sent.
void ReplyWriter::consumed(size_t n) {
    constexpr size_t kKeepCapacity = 1 << 20;
    sent += n;
    // Once everything is sent, the buffer is emptied, and a capacity above 1 MiB is released.
    if (sent == buf.size()) {
        // A huge reply's memory goes back once it is out.
        if (buf.capacity() > kKeepCapacity)
            std::string().swap(buf);
        else
            buf.clear();
        sent = 0;
    } else if (sent >= kKeepCapacity && sent >= buf.size() - sent) {
        buf.erase(0, sent);
        sent = 0;
    }
}

void ReplyWriter::status(std::string_view s) {
    buf += '+';
    // A status line cannot carry CR or LF; replace them rather than break
    // the framing.
    for (char ch : s)
        buf += (ch == '\r' || ch == '\n') ? ' ' : ch;
    buf += "\r\n";
}
// Same framing rule as status: CR and LF become spaces.
void ReplyWriter::error(std::string_view s) {
    buf += '-';
    for (char ch : s)
        buf += (ch == '\r' || ch == '\n') ? ' ' : ch;
    buf += "\r\n";
}
void ReplyWriter::integer(long long v) {
    line(buf, ':', v);
}
void ReplyWriter::bulk(std::string_view s) {
    line(buf, '$', (long long)s.size());
    buf.append(s);
    buf += "\r\n";
}
// VOSP3 has one null type, while VOSP2 tells a nil bulk ($-1) from a nil array (*-1).
void ReplyWriter::null() {
    buf += proto == 3 ? "_\r\n" : "$-1\r\n";
}
void ReplyWriter::nullArray() {
    buf += proto == 3 ? "_\r\n" : "*-1\r\n";
}
void ReplyWriter::array(size_t n) {
    line(buf, '*', (long long)n);
}
// In VOSP2 a map is a flat array of 2n items, with keys and values alternating.
void ReplyWriter::map(size_t n) {
    if (proto == 3)
        line(buf, '%', (long long)n);
    else
        line(buf, '*', (long long)(2 * n));
}
void ReplyWriter::set(size_t n) {
    line(buf, proto == 3 ? '~' : '*', (long long)n);
}
void ReplyWriter::push(size_t n) {
    line(buf, proto == 3 ? '>' : '*', (long long)n);
}
// In VOSP2 a double goes out as a bulk string holding its formatted text.
void ReplyWriter::dbl(double d) {
    std::string t = fmtDouble(d);
    if (proto == 3) {
        buf += ',';
        buf += t;
        buf += "\r\n";
    } else {
        bulk(t);
    }
}
// In VOSP2 booleans are the integers 1 and 0.
void ReplyWriter::boolean(bool b) {
    if (proto == 3)
        buf += b ? "#t\r\n" : "#f\r\n";
    else
        buf += b ? ":1\r\n" : ":0\r\n";
}
void ReplyWriter::verbatim(std::string_view s, const char *fmt) {
    if (proto != 3) return bulk(s);
    // The length adds 4 for the format and its colon, which assumes fmt is three characters.
    line(buf, '=', (long long)s.size() + 4);
    buf += fmt;
    buf += ':';
    buf.append(s);
    buf += "\r\n";
}
void ReplyWriter::bulks(const std::vector<std::string> &v) {
    array(v.size());
    for (auto &s : v)
        bulk(s);
}

} // namespace dev
