// Runs one of the project's programs as a user would, and collects what it
// wrote and how it ended.  Its standard output can be a file, a full disk, a
// closed descriptor, a pipe nobody reads, or a terminal.
#ifndef TAVRIN_RIG_RUN_PROGRAM_H
#define TAVRIN_RIG_RUN_PROGRAM_H

#include <chrono>
#include <string>
#include <vector>

namespace rig {

enum class output_to {
  file,        // a regular file, read back afterwards
  full_disk,   // /dev/full: every write fails with ENOSPC
  closed,      // no descriptor at all
  broken_pipe, // a pipe whose reader is gone, SIGPIPE ignored: EPIPE
  terminal,    // a pseudo-terminal in raw mode, read back afterwards
};

struct run_options {
  std::vector<std::string> env; // NAME=VALUE replaces, NAME alone removes
  output_to out = output_to::file;
  output_to err = output_to::file;
  // A program still running then is killed (SIGKILL): a test fails instead
  // of hanging.  Counted once its output to a terminal has ended.
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

struct run_result {
  int exit_status; // the exit code, or 128 + the signal (137 when it ran out of time)
  std::string out;
  std::string err;
  double seconds;
};

// argv[0] is a path; target programs run under the emulator in a cross build.
run_result run_program(const std::vector<std::string> &argv, const run_options &options = {});

} // namespace rig

#endif
