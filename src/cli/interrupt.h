// Ctrl-C while a command of the interactive session runs at a terminal:
// the command stops, the connection is closed (so that the server drops
// whatever it was doing for us) and opened again the same way, and the
// prompt comes back. A second Ctrl-C within a second, or one while nothing
// can be cut short, ends the session as the default action does.
#pragma once

// Takes over SIGINT for the rest of the session.
void cliInterruptInstall(void);

// The connection whose reads and writes a Ctrl-C cuts short from now on;
// -1 for none, when a Ctrl-C ends the session.
void cliInterruptArm(int fd);

// True once a Ctrl-C cut the running command short, until
// cliInterruptRecover.
bool cliInterrupted(void);

// After a command that was cut short: says so in one line and opens the
// connection again with the same address, AUTH, database and protocol.
void cliInterruptRecover(void);

// Waits `us` microseconds, or less when a Ctrl-C cuts the wait short.
void cliInterruptiblePause(long long us);

// Lets a program run in the foreground (the pager) take Ctrl-C for
// itself: while suspended, a Ctrl-C does nothing here.
void cliInterruptSuspend(void);
void cliInterruptResume(void);
