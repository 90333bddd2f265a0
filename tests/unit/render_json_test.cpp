// The --json form: the exact text of each document, given the bytes a
// server sends.
#include "cli/render_json.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "hivorn/hivorn.h"
#include "decoded_reply.h"
#include "small_stack.h"

namespace {

// Decodes the wire bytes and returns the JSON text. A row whose bytes do not decode yields "<no
// reply>" and fails against its expected text. The sds is copied with its own length, so zero
// bytes survive, and is then freed.
std::string json(const std::string &wire) {
    vornReplyPtr r = decodeReply(wire);
    if (!r) return "<no reply>";
    hisds s = cliFormatReplyJson(r.get());
    std::string out(s, hi_sdslen(s));
    hi_sdsfree(s);
    return out;
}

TEST(RenderJson, Documents) {
    struct Row {
        const char *what;
        std::string wire, want;
    } rows[] = {
        {"status", "+OK\r\n", "\"OK\""},
        {"error", "-ERR x\r\n", "{\"error\": \"ERR x\"}"},
        {"integer", ":-7\r\n", "-7"},
        {"nil", "$-1\r\n", "null"},
        {"VOSP3 nil", "_\r\n", "null"},
        {"booleans", "*2\r\n#t\r\n#f\r\n", "[true, false]"},
        {"double as sent", ",1.5e-7\r\n", "1.5e-7"},
        {"double respelled", ",.5\r\n", "0.5"},
        {"double with a plus", ",+2\r\n", "2"},
        {"infinity", ",-inf\r\n", "\"-inf\""},
        {"verbatim without its type", "=9\r\ntxt:a b\nc\r\n", "\"a b\\nc\""},
        {"string with a stray byte", "$4\r\ncaf\xe9\r\n", "\"caf\\udce9\""},
        {"empty aggregates", "*3\r\n*0\r\n%0\r\n~0\r\n", "[[], {}, []]"},
        {"nested", "*2\r\n$1\r\na\r\n*2\r\n:1\r\n-E\r\n", "[\"a\", [1, {\"error\": \"E\"}]]"},
        {"map", "%2\r\n$1\r\na\r\n:1\r\n$1\r\nb\r\n_\r\n", "{\"a\": 1, \"b\": null}"},
        {"scalar keys become strings", "%4\r\n:2\r\n#t\r\n_\r\n:0\r\n#f\r\n:1\r\n,2.5\r\n:3\r\n",
         "{\"2\": true, \"null\": 0, \"false\": 1, \"2.5\": 3}"},
        {"an error key is its text", "%1\r\n-E\r\n:1\r\n", "{\"E\": 1}"},
        {"an aggregate key is its JSON text", "%1\r\n*2\r\n:1\r\n$1\r\n\"\r\n:9\r\n",
         "{\"[1, \\\"\\\\\\\"\\\"]\": 9}"},
        {"a map key inside a map key", "%1\r\n%1\r\n$1\r\nk\r\n*1\r\n:1\r\n:2\r\n",
         "{\"{\\\"k\\\": [1]}\": 2}"},
        {"push", ">2\r\n$7\r\nmessage\r\n$1\r\nc\r\n", "[\"message\", \"c\"]"},
    };
    // The row's label is streamed into the failure message, so a mismatch names its case.
    for (const Row &r : rows)
        EXPECT_EQ(json(r.wire), r.want) << r.what;
}

TEST(RenderJson, DeepNestingWithoutExhaustingTheStack) {
    const int depth = smallstack::kDepth;
    std::string wire;
    // Each "*1\r\n" opens one more single-element array, and the innermost holds the integer 7.
    // For example, depth 3 must render as [[[7]]].
    for (int i = 0; i < depth; i++)
        wire += "*1\r\n";
    wire += ":7\r\n";
    vornReplyPtr r = decodeReply(wire);
    ASSERT_TRUE(r);
    // The reply is decoded outside, so only the JSON formatting runs within smallstack::run.
    smallstack::run([&] {
        hisds s = cliFormatReplyJson(r.get());
        std::string got(s, hi_sdslen(s));
        hi_sdsfree(s);
        EXPECT_EQ(got, std::string(depth, '[') + "7" + std::string(depth, ']'));
    });
}

} // namespace
