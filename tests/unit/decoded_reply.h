#pragma once
// A reply given as the bytes a server sends, decoded by the library's own
// reader, for the tests of what is made of replies.

#include <gtest/gtest.h>

#include <string>

#include "hivorn/hivorn.h"

inline vornReplyPtr decodeReply(const std::string &wire) {
    vornReader *rd = vornReaderCreate();
    void *reply = nullptr;
    EXPECT_EQ(vornReaderFeed(rd, wire.data(), wire.size()), VORN_OK);
    EXPECT_EQ(vornReaderGetReply(rd, &reply), VORN_OK) << rd->errstr;
    vornReaderFree(rd);
    EXPECT_NE(reply, nullptr) << "incomplete reply: " << wire;
    return vornReplyPtr(static_cast<vornReply *>(reply));
}
