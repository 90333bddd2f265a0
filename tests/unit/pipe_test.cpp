// The closing command of the pipe mode and the reply that proves the end of
// the transfer: a wrong byte in either leaves the mode waiting for ever, or
// ends it while replies are still on their way.
#include "modes/pipe.h"

#include <string>

#include <gtest/gtest.h>

#include "decoded_reply.h"

namespace {

// Binary on purpose: CR, LF and NUL among the magic bytes.
const std::string kMagic("\r\n\0\x01\xff$4ECHO\r\n*2abcdef", 20);

} // namespace

TEST(PipeClosingCommand, EchoOfTheMagicAfterALineEnd) {
    ASSERT_EQ(kMagic.size(), PIPE_MAGIC_LEN);
    char out[PIPE_CLOSING_LEN];
    pipeClosingCommand(kMagic.data(), out);
    EXPECT_EQ(std::string(out, sizeof(out)), "\r\n*2\r\n$4\r\nECHO\r\n$20\r\n" + kMagic + "\r\n");
    // The magic stands at offsets 21 to 40.
    EXPECT_EQ(std::string(out + 21, PIPE_MAGIC_LEN), kMagic);
}

TEST(PipeClosingCommand, OnlyTheExactEchoEndsTheTransfer) {
    std::string other = kMagic;
    other[19] ^= 1;
    // Lines of text cannot carry CR LF: their rows use a magic without.
    const std::string text = "0123456789abcdefghij";
    struct Row {
        const char *what;
        std::string wire;
        const std::string &magic;
        bool last;
    } rows[] = {
        {"the echo", "$20\r\n" + kMagic + "\r\n", kMagic, true},
        {"a text echo", "$20\r\n" + text + "\r\n", text, true},
        {"last byte differs", "$20\r\n" + other + "\r\n", kMagic, false},
        {"magic with one more byte", "$21\r\n" + kMagic + "x\r\n", kMagic, false},
        {"magic less its last byte", "$19\r\n" + kMagic.substr(0, 19) + "\r\n", kMagic, false},
        {"an error of the magic text", "-" + text + "\r\n", text, false},
        {"a status of the magic text", "+" + text + "\r\n", text, false},
        {"nil", "$-1\r\n", kMagic, false},
        {"an array holding the echo", "*1\r\n$20\r\n" + kMagic + "\r\n", kMagic, false},
    };
    for (const Row &r : rows) {
        vornReplyPtr reply = decodeReply(r.wire);
        ASSERT_NE(reply, nullptr) << r.what;
        EXPECT_EQ(pipeIsClosingEcho(reply.get(), r.magic.data()), r.last) << r.what;
    }
}
