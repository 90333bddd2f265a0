// The replication handshake is spoken by hand on the connection: the SYNC
// request is written raw and everything up to the end of the snapshot is
// read through the transport's own read, so that no snapshot byte passes
// through the reply reader.
#include "modes/replication.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "cli/command.h"
#include "cli/config.h"
#include "cli/connection.h"
#include "cli/secure.h"
#include "modes/eofmark.h"
#include "modes/vdb_output.h"
#include "support/util_time.h"

namespace {

// Bytes per read: the snapshot passes through one fixed buffer.
constexpr size_t kDumpChunk = 4096;
constexpr size_t kDiscardChunk = 1024;
constexpr size_t kAnnouncementMax = 4096;

// One read through the connection's transport (plain socket or TLS). The
// transport answers 0 for "interrupted, try again", which is not the end.
ssize_t readConn(vornContext *c, char *buf, size_t len) {
    for (;;) {
        ssize_t n = c->funcs->read(c, buf, len);
        if (n != 0) return n;
    }
}

// A read of the handshake or the snapshot failed: message names a timeout
// (the -t bound ran out) as such, anything else as the error it is.
[[noreturn]] void readFailed(const vornContext *c, const char *message, const char *timed_out) {
    fputs(cliTimedOut(c) ? timed_out : message, stderr);
    exit(1);
}

bool startsWith(const char *s, const char *prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

} // namespace

void sendReplconf(const char *arg1, const char *arg2) {
    fprintf(stderr, "sending REPLCONF %s %s\n", arg1, arg2);
    auto *reply = static_cast<vornReply *>(vornCommand(context, "REPLCONF %s %s", arg1, arg2));
    if (reply == nullptr) {
        cliPrintNoReply(context);
        exit(1);
    }
    // An older server that does not know an option still sends the snapshot.
    if (reply->type == VORN_REPLY_ERROR)
        fprintf(stderr, "REPLCONF %s error: %s\n", arg1, reply->str);
    freeReplyObject(reply);
}

void sendCapa(void) {
    sendReplconf("capa", "eof");
}

void sendVdbOnly(void) {
    sendReplconf("vdb-only", "1");
}

replSyncAnnouncement parseSyncAnnouncement(const char *line) {
    replSyncAnnouncement a;
    if (line[0] == '$' && startsWith(line + 1, "EOF:") && strlen(line + 5) >= VDB_EOF_MARK_SIZE) {
        a.kind = replSyncAnnouncement::EofMark;
        memcpy(a.eofmark, line + 5, VDB_EOF_MARK_SIZE);
        return a;
    }
    // A partial resynchronisation (the answer to a typed PSYNC naming an
    // offset) has no snapshot: the stream follows at once.
    if (startsWith(line, "+CONTINUE")) {
        a.kind = replSyncAnnouncement::Continue;
        return a;
    }
    // Digits only: a sign or blanks before them would turn a negative
    // length into a huge one.
    if (line[0] != '$' || !isdigit(static_cast<unsigned char>(line[1]))) return a;
    char *end = nullptr;
    errno = 0;
    unsigned long long len = strtoull(line + 1, &end, 10);
    if (!(*end == '\r' || *end == '\0') || errno == ERANGE) return a;
    a.kind = replSyncAnnouncement::Length;
    a.length = len;
    return a;
}

// sendSync without the exit: every failure prints its message and returns
// false.
static bool readSyncAnnouncement(vornContext *c, char *out_eof, int *out_usemark,
                                 unsigned long long *out_len) {
    if (hi_sdslen(c->obuf) > 0) {
        // A SYNC or PSYNC the user typed is still waiting in the output
        // buffer: it is the request. A second one behind it would be answered
        // with a second snapshot by a server that does not ignore it.
        int done = 0;
        while (!done) {
            if (vornBufferWrite(c, &done) != VORN_OK) {
                fprintf(stderr, "Error writing to master\n");
                return false;
            }
        }
    } else if (cliWriteConn(c, "SYNC\r\n", 6) != 6) {
        fprintf(stderr, "Error writing to master\n");
        return false;
    }

    // With -t, a server that keeps sending newlines ("still preparing")
    // has that long to announce the snapshot.
    const long long deadline = config.timeout > 0 ? ustime() + config.timeout : 0;
    char buf[kAnnouncementMax];
    for (;;) {
        char *p = buf;
        for (;;) {
            if (deadline != 0 && ustime() > deadline) {
                fprintf(stderr, "Timed out reading bulk length while SYNCing\n");
                return false;
            }
            if (p == buf + sizeof(buf) - 1) {
                // No server sends a line this long; it cannot be an
                // announcement.
                fprintf(stderr, "Error reading bulk length while SYNCing\n");
                return false;
            }
            if (readConn(c, p, 1) <= 0) {
                fputs(cliTimedOut(c) ? "Timed out reading bulk length while SYNCing\n"
                                     : "Error reading bulk length while SYNCing\n",
                      stderr);
                return false;
            }
            if (*p == '\n') {
                if (p == buf) continue; // newlines while the server prepares
                break;
            }
            p++;
        }
        *p = '\0';
        // A PSYNC is answered with +FULLRESYNC before the announcement.
        if (!startsWith(buf, "+FULLRESYNC")) break;
    }

    const replSyncAnnouncement a = parseSyncAnnouncement(buf);
    if (a.kind == replSyncAnnouncement::Failed) {
        // A refusal, or anything that would be taken for an empty snapshot.
        fprintf(stderr, "SYNC with master failed: %s\n", buf);
        return false;
    }
    *out_usemark = a.kind == replSyncAnnouncement::EofMark;
    if (*out_usemark) memcpy(out_eof, a.eofmark, VDB_EOF_MARK_SIZE);
    *out_len = a.length;
    return true;
}

unsigned long long sendSync(vornContext *c, char *out_eof, int *out_usemark) {
    unsigned long long len = 0;
    if (!readSyncAnnouncement(c, out_eof, out_usemark, &len)) exit(1);
    return len;
}

void slaveMode(void) {
    char eofmark[VDB_EOF_MARK_SIZE];
    int usemark = 0;
    unsigned long long payload = sendSync(context, eofmark, &usemark);
    vdbEofWindow window;

    if (usemark) {
        window.reset(eofmark);
        payload = ULLONG_MAX;
        fprintf(stderr,
                "SYNC with master, discarding bytes of bulk transfer until EOF marker...\n");
    } else {
        fprintf(stderr, "SYNC with master, discarding %llu bytes of bulk transfer...\n", payload);
    }

    char buf[kDiscardChunk];
    while (payload != 0) {
        ssize_t nread = readConn(context, buf, std::min<unsigned long long>(payload, sizeof(buf)));
        if (nread <= 0)
            readFailed(context, "Error reading VDB payload while SYNCing\n",
                       "Timed out reading VDB payload while SYNCing\n");
        size_t n = static_cast<size_t>(nread);
        if (usemark) {
            size_t end = window.update(buf, n);
            if (end != vdbEofWindow::npos) {
                payload -= end;
                // What follows the mark in the same read is the stream.
                if (end < n && vornReaderFeed(context->reader, buf + end, n - end) != VORN_OK) {
                    fprintf(stderr, "Error reading VDB payload while SYNCing\n");
                    exit(1);
                }
                break;
            }
        }
        payload -= n;
    }

    if (usemark) {
        fprintf(stderr, "SYNC done after %llu bytes. Logging commands from master.\n",
                ULLONG_MAX - payload);
        // The server puts a replica that announced the mark form online
        // once it acknowledges an offset.
        sleep(1);
        sendReplconf("ACK", "0");
    } else {
        fprintf(stderr, "SYNC done. Logging commands from master.\n");
    }

    // Every command the master propagates, one CSV line each.
    while (cliReadReplyInForm(OUTPUT_CSV, 0) == 0) {
    }
}

bool saveVDB(vornContext **conn, const char *filename) {
    vornContext *c = *conn;
    // The output first: a path that cannot be written must not make the
    // server produce a snapshot for nothing.
    vdbOutput out;
    if (!out.open(filename, config.timeout)) {
        fprintf(stderr, "Error opening '%s': %s\n", filename, out.error());
        return false;
    }
    // A failure returns at once; the unfinished file goes with out.

    char eofmark[VDB_EOF_MARK_SIZE];
    int usemark = 0;
    unsigned long long payload = 0;
    if (!readSyncAnnouncement(c, eofmark, &usemark, &payload)) return false;
    vdbEofWindow window;

    if (usemark) {
        window.reset(eofmark);
        payload = ULLONG_MAX;
        fprintf(stderr,
                "SYNC sent to master, writing bytes of bulk transfer until EOF marker to '%s'\n",
                filename);
    } else {
        fprintf(stderr, "SYNC sent to master, writing %llu bytes to '%s'\n", payload, filename);
    }

    auto writeOut = [&](const char *p, size_t n) {
        if (n == 0 || out.write(p, n)) return true;
        fprintf(stderr, "Error writing data to file: %s\n",
                errno ? strerror(errno) : "short write");
        return false;
    };

    // Where the output cannot be cut back (standard output, a FIFO), the
    // last 40 bytes seen are held back until more come, so the mark never
    // reaches it.
    const bool holdback = usemark && !out.seekable();
    char held[VDB_EOF_MARK_SIZE];

    static char buf[kDumpChunk];
    unsigned long long bytes = 0; // length form: written so far
    while (payload != 0) {
        ssize_t nread = readConn(c, buf, std::min<unsigned long long>(payload, sizeof(buf)));
        if (nread <= 0) {
            fputs(cliTimedOut(c) ? "Timed out reading VDB payload from socket\n"
                                 : "I/O Error reading VDB payload from socket\n",
                  stderr);
            return false;
        }
        size_t n = static_cast<size_t>(nread);
        if (!usemark) {
            if (!writeOut(buf, n)) return false;
            payload -= n;
            bytes += n;
            continue;
        }
        const unsigned long long before = window.seen;
        if (holdback) memcpy(held, window.lastbytes, sizeof(held));
        size_t end = window.update(buf, n);
        if (end != vdbEofWindow::npos) n = end; // bytes after the mark are not ours
        if (holdback) {
            // Written so far: everything but the last min(before, 40) bytes.
            const size_t h = static_cast<size_t>(std::min<unsigned long long>(before, 40));
            const unsigned long long from = before - h;
            if (before + n > from + VDB_EOF_MARK_SIZE) {
                const size_t k = static_cast<size_t>(before + n - VDB_EOF_MARK_SIZE - from);
                const size_t fromHeld = std::min(k, h);
                if (!writeOut(held + VDB_EOF_MARK_SIZE - h, fromHeld) ||
                    !writeOut(buf, k - fromHeld))
                    return false;
            }
        } else if (!writeOut(buf, n)) {
            return false;
        }
        payload -= n;
        if (end != vdbEofWindow::npos) break;
    }

    const unsigned long long size = usemark ? ULLONG_MAX - payload - VDB_EOF_MARK_SIZE : bytes;
    if (size == 0 && out.replacesContent()) {
        // No server has an empty snapshot: keep the dump that is there.
        fprintf(stderr, "The snapshot is empty: '%s' is left as it was\n", filename);
        return false;
    }
    if (usemark) {
        if (!out.truncate(size)) fprintf(stderr, "ftruncate failed: %s.\n", strerror(errno));
        fprintf(stderr, "Transfer finished with success after %llu bytes\n", size);
    } else {
        if (!out.truncate(bytes)) fprintf(stderr, "ftruncate failed: %s.\n", strerror(errno));
        fprintf(stderr, "Transfer finished with success.\n");
    }

    vornFree(c);
    *conn = nullptr;

    if (!out.sync()) {
        fprintf(stderr, "Fail to fsync '%s': %s\n", filename, strerror(errno));
        return false;
    }
    if (!out.commit()) {
        fprintf(stderr, "Error writing data to file: %s\n", strerror(errno));
        return false;
    }
    return true;
}

void getVDB(vornContext **conn, const char *filename) {
    if (!saveVDB(conn, filename)) exit(1);
}
