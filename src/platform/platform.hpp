// Every operating-system call the library makes, one capability per header:
// this umbrella header includes them all, for the many callers that use
// several. Each capability has one implementation per system beside its
// header (<name>_posix.cpp, <name>_win.cpp); a Windows build swaps those files
// and nothing else. The capabilities not listed here (terminal_child,
// terminal, links, file_tree) are included on their own.
#pragma once

#include "platform/clock.hpp"          // local_now, sleep_for
#include "platform/environment.hpp"    // is_windows, env_var, use_binary_stdio
#include "platform/files.hpp"          // metadata, write_file, rename_file, list_directory
#include "platform/lock.hpp"           // ProcessLock
#include "platform/paths.hpp"          // path_to_utf8, path_from_utf8, path_display
#include "platform/private_files.hpp"  // create_directories, write_file_no_follow
#include "platform/process.hpp"        // process ids and status, stop_process
#include "platform/program.hpp"        // run_program
#include "platform/signals.hpp"        // ignore_write_signals, stop requests
#include "platform/text.hpp"           // read_text_file
#include "platform/watch.hpp"          // DirectoryWatch
