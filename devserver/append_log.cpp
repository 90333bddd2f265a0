// The append log of a node started with --dir: every write the node makes
// (what its replicas are sent) is appended to DIR/append-<i>.log as it is
// made, so a node killed without a save (kill -9) comes back with every write
// it had acknowledged: the bytes are in the operating system's hands once
// write() returns, whatever happens to the process. A start loads the
// snapshot, then runs the log over it; a snapshot of the node (SAVE, a stop,
// a full copy from a master) empties the log. A log cut in the middle of a
// request (the process died while writing it) loses that request only.
#include "server.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>

namespace dev {

namespace {

struct Log {
    int fd = -1;
    int db = -1; // the database the last logged write selected
};
std::map<int, Log> g_logs;
bool g_replaying = false;

std::string logPath(int node) {
    return srv.dir + "/append-" + std::to_string(node) + ".log";
}

Log &logOf(int node) {
    Log &l = g_logs[node];
    if (l.fd < 0)
        l.fd = open(logPath(node).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return l;
}

} // namespace

void appendLogWrite(const Client &c, const Args &a) {
    if (srv.dir.empty() || g_replaying) return;
    Log &l = logOf(c.node);
    if (l.fd < 0) return;
    ReplyWriter w;
    if (l.db != c.db) w.bulks({"SELECT", std::to_string(c.db)});
    w.bulks(a);
    if (writeFully(l.fd, w.buf)) {
        l.db = c.db;
    } else {
        // A log that cannot be written is no log: say so once and stop.
        fprintf(stderr, "vorn-devserver: cannot write %s: %s\n", logPath(c.node).c_str(),
                strerror(errno));
        close(l.fd);
        l.fd = -2;
    }
}

void appendLogReset(int node) {
    if (srv.dir.empty()) return;
    Log &l = logOf(node);
    if (l.fd >= 0 && ftruncate(l.fd, 0) == 0) l.db = -1;
}

bool appendLogReplay(Node &n, std::string &err) {
    std::string path = logPath(n.index), data;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? true : (err = strerror(errno), false);
    char buf[65536];
    for (ssize_t got; (got = read(fd, buf, sizeof buf)) != 0;) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            err = strerror(errno);
            close(fd);
            return false;
        }
        data.append(buf, size_t(got));
    }
    close(fd);
    Client f;
    f.node = n.index;
    f.authed = true;
    f.any_slot = true;
    f.addr = "append-log";
    g_replaying = true;
    size_t pos = 0, good = 0;
    Args a;
    std::string perr;
    while (pos < data.size()) {
        ParseResult r = parseRequest(data, pos, a, perr);
        if (r == ParseResult::Need) break; // cut in the middle of a request
        if (r == ParseResult::Error) {
            g_replaying = false;
            err = "bad request at offset " + std::to_string(good) + ": " + perr;
            return false;
        }
        good = pos;
        const Command *cmd = a.empty() ? nullptr : lookupCommand(a[0]);
        if (cmd == nullptr) continue;
        callCommand(f, *cmd, a);
        f.out.buf.clear();
        f.out.sent = 0;
    }
    g_replaying = false;
    freeClient(f);
    // What follows is appended after the last whole request.
    if (good < data.size() && truncate(path.c_str(), off_t(good)) != 0) {
        err = strerror(errno);
        return false;
    }
    Log &l = logOf(n.index);
    l.db = f.db;
    return true;
}

} // namespace dev
