// What the process does on signals: the ones that end it on a failed write
// are ignored, and stop requests are remembered instead of ending it.
#pragma once

namespace vesk::platform {

// Ignores, for the whole process, the signals that end it on a failed write:
// broken pipe (a pipe whose reader has gone) and file-size limit exceeded
// (RLIMIT_FSIZE), so that such a write fails with EPIPE or EFBIG like any
// other instead. Nothing to do on Windows, where such writes fail anyway.
void ignore_write_signals();

// From this call on, an interrupt or termination request (SIGINT and SIGTERM;
// on Windows Ctrl-C, Ctrl-Break and the console closing) no longer ends the
// process but is remembered for stop_requested(). Blocking calls of this
// module are not cut short by it, except DirectoryWatch::wait on POSIX: a
// caller looks at stop_requested() between bounded waits.
void catch_stop_requests();

// From this call on, a hangup (SIGHUP: the terminal or the session that
// started the process went away) is a stop request too, remembered for
// stop_requested() like those of catch_stop_requests(). Nothing to do on
// Windows, where the console closing is one of those already.
void catch_hangup_as_stop();

// True once a request caught by catch_stop_requests() has arrived.
[[nodiscard]] bool stop_requested();

}  // namespace vesk::platform
