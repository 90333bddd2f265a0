// Posing as a replica: the replication handshake, the snapshot transfer
// that follows it, and the stream of commands the server propagates.
#pragma once

#include "hivorn/hivorn.h"
#include "modes/eofmark.h"

// Sends "REPLCONF option value" on the current connection. An error reply is
// reported and ignored; no reply at all exits with status 1.
void sendReplconf(const char *arg1, const char *arg2);
// Tells the server that the end-of-file-mark form of the transfer is fine.
void sendCapa(void);
// Tells the server that only the snapshot is wanted, not the stream after it.
void sendVdbOnly(void);

// What the server's line after SYNC announces.
struct replSyncAnnouncement {
    enum Kind {
        Failed,  // a refusal ("-..."), or a line that announces nothing
        Length,  // "$<bytes>": a snapshot of that many bytes
        EofMark, // "$EOF:<mark>": a snapshot ending with the 40-byte mark
        Continue // "+CONTINUE...": no snapshot, the stream follows
    } kind = Failed;
    unsigned long long length = 0;
    char eofmark[VDB_EOF_MARK_SIZE] = {};
};
// Reads one announcement line (without its "\n"; a "\r" may end it).
replSyncAnnouncement parseSyncAnnouncement(const char *line);

// Writes a raw SYNC on c and reads the transfer announcement. Returns the
// announced length with *out_usemark 0, or 0 with *out_usemark 1 and the
// 40-byte mark in out_eof when the snapshot ends with a mark. Every failure
// prints its message and exits with status 1.
unsigned long long sendSync(vornContext *c, char *out_eof, int *out_usemark);

// Full synchronisation on the current connection: the snapshot is read and
// thrown away, then every propagated command is printed in CSV form until
// the connection ends.
void slaveMode(void);

// Full synchronisation on *conn with the snapshot written to filename ("-"
// for standard output). On success the connection is freed, *conn cleared
// and the routine returns; every failure prints its message and exits with
// status 1. A regular file appears at filename only once it is complete.
void getVDB(vornContext **conn, const char *filename);
// The same transfer for a caller that goes on after a failure: every failure
// prints its message and returns false, leaving *conn open (the caller frees
// it) and no file at filename; true once the file is complete and on disk.
bool saveVDB(vornContext **conn, const char *filename);
