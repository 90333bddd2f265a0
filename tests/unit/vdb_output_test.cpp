// Where a snapshot transfer writes: a regular file only ever appears whole
// (or not at all), the file it replaces keeps its mode and a link stays a
// link, while FIFOs are written as they are.
#include "modes/vdb_output.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class VdbOutput : public ::testing::Test {
  public: // the rows of a test prepare the directory through these
    void SetUp() override {
        char tmpl[] = "/tmp/vdb-output-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return (dir_ / name).string(); }
    void put(const std::string &name, const std::string &text, mode_t mode) {
        std::ofstream(dir_ / name) << text;
        chmod(path(name).c_str(), mode);
    }
    static std::string read(const std::string &p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Every entry of the directory: regular files with their text, links
    // with "-> target", anything else as "(other)".
    std::map<std::string, std::string> listing() const {
        std::map<std::string, std::string> out;
        for (const auto &e : fs::directory_iterator(dir_)) {
            std::string name = e.path().filename().string();
            if (e.is_symlink())
                out[name] = "-> " + fs::read_symlink(e.path()).string();
            else if (e.is_regular_file())
                out[name] = read(e.path().string());
            else
                out[name] = "(other)";
        }
        return out;
    }

    fs::path dir_;
};

TEST_F(VdbOutput, RegularFileAppearsOnlyWhenComplete) {
    using Listing = std::map<std::string, std::string>;
    struct Row {
        const char *what;
        std::function<void(VdbOutput &)> before;
        const char *name;      // what the transfer is told to write
        bool replaces;         // replacesContent()
        Listing committed;     // the directory after commit()
        const char *mode_file; // whose mode is checked after commit()
        mode_t mode;           // 0: the mode of a new file
    } rows[] = {
        {"new file", [](VdbOutput &) {}, "dump.vdb", false, {{"dump.vdb", "new"}}, "dump.vdb", 0},
        {"file with content",
         [](VdbOutput &t) { t.put("dump.vdb", "old", 0600); },
         "dump.vdb",
         true,
         {{"dump.vdb", "new"}},
         "dump.vdb",
         0600},
        {"empty file",
         [](VdbOutput &t) { t.put("dump.vdb", "", 0640); },
         "dump.vdb",
         false,
         {{"dump.vdb", "new"}},
         "dump.vdb",
         0640},
        {"link to a file",
         [](VdbOutput &t) {
             t.put("real.vdb", "old", 0604);
             EXPECT_EQ(symlink("real.vdb", t.path("dump.vdb").c_str()), 0);
         },
         "dump.vdb",
         true,
         {{"dump.vdb", "-> real.vdb"}, {"real.vdb", "new"}},
         "real.vdb",
         0604},
        {"dangling link",
         [](VdbOutput &t) { EXPECT_EQ(symlink("later.vdb", t.path("dump.vdb").c_str()), 0); },
         "dump.vdb",
         false,
         {{"dump.vdb", "-> later.vdb"}, {"later.vdb", "new"}},
         "later.vdb",
         0},
    };
    const mode_t mask = umask(0);
    umask(mask);
    for (const Row &r : rows) {
        for (bool commit : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (commit ? ", committed" : ", dropped"));
            fs::remove_all(dir_);
            fs::create_directory(dir_);
            r.before(*this);
            const Listing before = listing();
            {
                vdbOutput out;
                ASSERT_TRUE(out.open(path(r.name).c_str(), 0)) << out.error();
                EXPECT_TRUE(out.seekable());
                EXPECT_FALSE(out.isStdout());
                EXPECT_EQ(out.replacesContent(), r.replaces);
                ASSERT_TRUE(out.write("new and more", 12));
                ASSERT_TRUE(out.truncate(3));
                // Until the end, the path shows what it showed before.
                Listing during = listing();
                EXPECT_EQ(during.size(), before.size() + 1);
                for (const auto &[name, text] : before)
                    EXPECT_EQ(during[name], text) << name;
                // Without commit() the destructor drops the transfer.
                if (commit) {
                    ASSERT_TRUE(out.sync());
                    ASSERT_TRUE(out.commit());
                }
            }
            if (!commit) {
                EXPECT_EQ(listing(), before);
                continue;
            }
            EXPECT_EQ(listing(), r.committed);
            struct stat st;
            ASSERT_EQ(stat(path(r.mode_file).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, r.mode != 0 ? r.mode : (0644 & ~mask));
        }
    }
}

TEST_F(VdbOutput, FifoIsWrittenDirectlyAndWaitsForItsReaderOnlySoLong) {
    const std::string fifo = path("pipe");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    {
        vdbOutput out;
        EXPECT_FALSE(out.open(fifo.c_str(), 100000));
        EXPECT_STREQ(out.error(), "no reader opened the FIFO in time");
    }
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_NE(reader, -1);
    {
        vdbOutput out;
        ASSERT_TRUE(out.open(fifo.c_str(), 100000)) << out.error();
        EXPECT_FALSE(out.seekable());
        EXPECT_FALSE(out.replacesContent());
        ASSERT_TRUE(out.write("abc", 3));
        EXPECT_TRUE(out.truncate(1)); // nothing to cut back: bytes written are final
        EXPECT_TRUE(out.sync());
        EXPECT_TRUE(out.commit());
    }
    char buf[8] = {};
    EXPECT_EQ(::read(reader, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "abc");
    close(reader);
    // Nothing was made beside it.
    EXPECT_EQ(listing(), (std::map<std::string, std::string>{{"pipe", "(other)"}}));
}

TEST_F(VdbOutput, DashIsStandardOutput) {
    vdbOutput out;
    ASSERT_TRUE(out.open("-", 0));
    EXPECT_TRUE(out.isStdout());
    EXPECT_FALSE(out.seekable());
    EXPECT_TRUE(out.commit());
    EXPECT_TRUE(listing().empty());
}

TEST_F(VdbOutput, MissingDirectoryIsAnError) {
    vdbOutput out;
    EXPECT_FALSE(out.open(path("no/such/dir/dump.vdb").c_str(), 0));
    EXPECT_STREQ(out.error(), strerror(ENOENT));
    EXPECT_TRUE(listing().empty());
}

} // namespace
