// The quilmemd program: start-up, the single-threaded event loop and shutdown.
#pragma once

// Runs the service with the command line; returns the process exit status.
int daemon_main(int argc, char** argv);

// Whether standard error is the systemd journal: JOURNAL_STREAM holds "<device>:<inode>" of fd 2.
bool stderr_is_journal(const char* journal_stream);
