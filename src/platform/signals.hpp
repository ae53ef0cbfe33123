// What the process does on signals: the ones that end it on a failed write
// are ignored, stop requests are remembered instead of ending it, and changes
// of the terminal window size wake a relay.
#pragma once

#include "platform/stream.hpp"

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

// While the object lives, a change of the window size of this process's
// terminal (SIGWINCH) wakes `wake` and is remembered for take(). One at a time
// in a process; `wake` must outlive it. On its end the signal is back at its
// default (ignored). Windows: nothing arrives (a console's size changes come
// as console input events); take() is always false.
class WindowChanges {
  public:
    explicit WindowChanges(const Wake& wake);
    WindowChanges(const WindowChanges&) = delete;
    WindowChanges& operator=(const WindowChanges&) = delete;
    ~WindowChanges();

    // True when a change arrived since the last call (or the start).
    [[nodiscard]] bool take();
};

// While the object lives, the signals a waiting loop must not sleep through
// also wake `wake`: the end of a child of this process (SIGCHLD) and the stop
// requests and hang-ups caught before it was made (catch_stop_requests,
// catch_hangup_as_stop, terminal_child's catch_hangup; their handlers still
// run first). One at a time in a process; `wake` must outlive it. On its end
// the handlers it found are back. Windows: nothing arrives.
class ProcessEvents {
  public:
    explicit ProcessEvents(const Wake& wake);
    ProcessEvents(const ProcessEvents&) = delete;
    ProcessEvents& operator=(const ProcessEvents&) = delete;
    ~ProcessEvents();
};

// While the object lives, a request to stop this process for job control
// (SIGTSTP: someone's kill -TSTP, since a terminal in raw mode sends none) is
// caught: it wakes `wake` and is remembered for take(), so that the caller
// can put its terminal's mode back before it stops (stop_until_continued).
// One at a time in a process; `wake` must outlive it. On its end the signal
// is back at its default. Windows: nothing arrives; take() is always false.
class JobStops {
  public:
    explicit JobStops(const Wake& wake);
    JobStops(const JobStops&) = delete;
    JobStops& operator=(const JobStops&) = delete;
    ~JobStops();

    // True when a request arrived since the last call (or the start).
    [[nodiscard]] bool take();
};

// Stops this process as a job (SIGSTOP) and returns once it is continued
// (SIGCONT). Nothing on Windows.
void stop_until_continued();

}  // namespace vesk::platform
