// The line with which a server answers SYNC: what it announces decides how
// many bytes are read as the snapshot, so anything that is no announcement
// must be refused rather than read as a length.
#include "modes/replication.h"

#include <string>

#include <gtest/gtest.h>

TEST(SyncAnnouncement, KindLengthAndMark) {
    using A = replSyncAnnouncement;
    const std::string mark = "0123456789abcdef0123456789abcdef01234567";
    struct Row {
        std::string line;
        A::Kind kind;
        unsigned long long length;
    } rows[] = {
        {"$0", A::Length, 0},
        {"$12345", A::Length, 12345},
        {"$12345\r", A::Length, 12345},
        {"$18446744073709551615", A::Length, 18446744073709551615ULL},
        {"$EOF:" + mark, A::EofMark, 0},
        {"$EOF:" + mark + "\r", A::EofMark, 0},
        {"+CONTINUE", A::Continue, 0},
        {"+CONTINUE 8f2e1d0c", A::Continue, 0},
        // Refusals and lines that announce nothing.
        {"-ERR not a master", A::Failed, 0},
        {"-NOMASTERLINK Can't SYNC while not connected with my master", A::Failed, 0},
        {"", A::Failed, 0},
        {"$", A::Failed, 0},
        {"$\r", A::Failed, 0},
        {"$-1", A::Failed, 0},
        {"$ -5", A::Failed, 0},
        {"$+5", A::Failed, 0},
        {"$ 5", A::Failed, 0},
        {"$12x", A::Failed, 0},
        {"$12 ", A::Failed, 0},
        {"$18446744073709551616", A::Failed, 0},
        {"$EOF:" + mark.substr(0, 39), A::Failed, 0},
        {"12345", A::Failed, 0},
        {"+OK", A::Failed, 0},
        {"*1", A::Failed, 0},
    };
    for (const Row &r : rows) {
        A a = parseSyncAnnouncement(r.line.c_str());
        EXPECT_EQ(a.kind, r.kind) << r.line;
        EXPECT_EQ(a.length, r.length) << r.line;
        if (r.kind == A::EofMark) {
            EXPECT_EQ(std::string(a.eofmark, sizeof(a.eofmark)), mark);
        }
    }
}
