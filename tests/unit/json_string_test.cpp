// JSON strings: exact escapes, and the reversible mapping of bytes that are
// not UTF-8 to lone low surrogates.
#include "cli/json_string.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string quoted(const std::string &in) {
    hisds s = cliJsonCatString(hi_sdsempty(), in.data(), in.size());
    std::string out(s, hi_sdslen(s));
    hi_sdsfree(s);
    return out;
}

TEST(JsonString, Escapes) {
    struct Row {
        std::string in, want;
    } rows[] = {
        {"", "\"\""},
        {"plain-host.example", "\"plain-host.example\""},
        {"a\"b", "\"a\\\"b\""},
        {"back\\slash", "\"back\\\\slash\""},
        {"line\nbreak\ttab\r\b\f", "\"line\\nbreak\\ttab\\r\\b\\f\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\x01\x1f", "\"\\u0001\\u001f\""},
        {"del\x7f", "\"del\\u007f\""},
        {"/ stays", "\"/ stays\""},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""}, // UTF-8 stays as it is
        {"\xe2\x82\xac \xf0\x9f\x98\x80", "\"\xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf",
         "\"\xef\xbf\xbf\xf4\x8f\xbf\xbf\""},                     // highest of each length
        {"caf\xe9", "\"caf\\udce9\""},                            // a stray byte is not "é"
        {"bad\xff\xc3", "\"bad\\udcff\\udcc3\""},                 // stray and cut-off bytes
        {"\xc3\x41", "\"\\udcc3A\""},                             // lead byte without continuation
        {"\xc0\xaf", "\"\\udcc0\\udcaf\""},                       // overlong form
        {"\xe0\x80\xaf", "\"\\udce0\\udc80\\udcaf\""},            // overlong three-byte form
        {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},            // an encoded surrogate
        {"\xf4\x90\x80\x80", "\"\\udcf4\\udc90\\udc80\\udc80\""}, // above U+10FFFF
        {"\x80", "\"\\udc80\""},                                  // a lone continuation byte
    };
    for (const Row &r : rows)
        EXPECT_EQ(quoted(r.in), r.want) << r.in;
}

// Decodes the writer's output back to bytes, the way a reader that maps
// U+DC80..U+DCFF to bytes does; every byte string must come back unchanged.
TEST(JsonString, EveryByteComesBack) {
    std::string all;
    for (int b = 0; b < 256; b++)
        all += static_cast<char>(b);
    for (const std::string &in : {all, std::string("\xc3\xa9\xe9\xc3"), all + "\xc3\xa9"}) {
        std::string q = quoted(in);
        ASSERT_GE(q.size(), 2u);
        std::string back;
        for (size_t i = 1; i + 1 < q.size(); i++) {
            if (q[i] != '\\') {
                back += q[i];
                continue;
            }
            char e = q[++i];
            switch (e) {
            case 'n':
                back += '\n';
                break;
            case 'r':
                back += '\r';
                break;
            case 't':
                back += '\t';
                break;
            case 'b':
                back += '\b';
                break;
            case 'f':
                back += '\f';
                break;
            case 'u': {
                unsigned v = std::stoul(q.substr(i + 1, 4), nullptr, 16);
                i += 4;
                back += static_cast<char>(v >= 0xdc80 ? v - 0xdc00 : v);
                break;
            }
            default:
                back += e;
                break;
            }
        }
        EXPECT_EQ(back, in);
    }
}

} // namespace
