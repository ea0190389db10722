#include "run_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "process.h"

extern char **environ;

namespace rig {
namespace {

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return text; // end of file, or EIO once a terminal's last writer closed
    }
  }
}

// Where one standard stream of the child goes, and how to read it back.
struct stream_end {
  int child_fd = -1; // given to the child (-1: closed)
  int read_fd = -1;  // read by us afterwards (-1: nothing to read)
  std::string path;  // a file to read afterwards

  ~stream_end() {
    if (child_fd >= 0) {
      close(child_fd);
    }
    if (read_fd >= 0) {
      close(read_fd);
    }
    if (!path.empty()) {
      unlink(path.c_str());
    }
  }

  std::string collect() {
    if (read_fd >= 0) {
      return read_all(read_fd);
    }
    if (!path.empty()) {
      const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      std::string text = fd >= 0 ? read_all(fd) : "";
      if (fd >= 0) {
        close(fd);
      }
      return text;
    }
    return "";
  }
};

void open_end(stream_end &end, output_to kind, const std::string &name) {
  switch (kind) {
  case output_to::file: {
    std::string pattern = env_or("TMPDIR", "/tmp") + "/tavrin-" + name + ".XXXXXX";
    end.child_fd = mkostemp(pattern.data(), O_CLOEXEC);
    end.path = pattern;
    break;
  }
  case output_to::full_disk:
    end.child_fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    break;
  case output_to::closed:
    break;
  case output_to::broken_pipe: {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      close(fds[0]);
      end.child_fd = fds[1];
    }
    break;
  }
  case output_to::terminal: {
    end.read_fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (end.read_fd >= 0 && grantpt(end.read_fd) == 0 && unlockpt(end.read_fd) == 0) {
      end.child_fd = open(ptsname(end.read_fd), O_RDWR | O_NOCTTY | O_CLOEXEC);
      termios raw{};
      if (end.child_fd >= 0 && tcgetattr(end.child_fd, &raw) == 0) {
        cfmakeraw(&raw); // bytes as written: no \n to \r\n
        tcsetattr(end.child_fd, TCSANOW, &raw);
      }
    }
    break;
  }
  }
  if (kind != output_to::closed && end.child_fd < 0) {
    throw rig_error("cannot prepare the " + name + " of a program: " + std::strerror(errno));
  }
}

std::vector<std::string> merged_environment(const std::vector<std::string> &changes) {
  std::vector<std::string> result;
  const auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
  for (char **each = environ; *each != nullptr; ++each) {
    const std::string entry = *each;
    bool changed = false;
    for (const std::string &change : changes) {
      changed = changed || name_of(change) == name_of(entry);
    }
    if (!changed) {
      result.push_back(entry);
    }
  }
  for (const std::string &change : changes) {
    if (change.find('=') != std::string::npos) {
      result.push_back(change);
    }
  }
  return result;
}

std::vector<char *> pointers(std::vector<std::string> &texts) {
  std::vector<char *> result;
  result.reserve(texts.size() + 1);
  for (std::string &text : texts) {
    result.push_back(text.data());
  }
  result.push_back(nullptr);
  return result;
}

} // namespace

run_result run_program(const std::vector<std::string> &argv_given, const run_options &options) {
  stream_end ends[2]; // the child's descriptors 1 and 2
  open_end(ends[0], options.out, "stdout");
  open_end(ends[1], options.err, "stderr");

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  for (int target = 1; target <= 2; ++target) {
    const int fd = ends[target - 1].child_fd;
    if (fd >= 0) {
      posix_spawn_file_actions_adddup2(&files, fd, target);
    } else {
      posix_spawn_file_actions_addclose(&files, target);
    }
  }
  std::vector<std::string> argv_text = target_command(argv_given);
  std::vector<std::string> env_text = merged_environment(options.env);
  std::vector<char *> argv = pointers(argv_text), envp = pointers(env_text);

  // An ignored signal stays ignored across exec: that is how a caller that
  // ignores SIGPIPE hands it on.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &previous);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const int r = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data());
  sigaction(SIGPIPE, &previous, nullptr);
  posix_spawn_file_actions_destroy(&files);
  if (r != 0) {
    throw rig_error("cannot start " + argv_text[0] + ": " + std::strerror(r));
  }
  // Our copies of the child's ends go, so that a terminal reads as ended.
  for (stream_end &end : ends) {
    if (end.child_fd >= 0) {
      close(end.child_fd);
      end.child_fd = -1;
    }
  }
  // A terminal is drained while the child runs (it would block on a full
  // one); a file is read once the child is gone.
  std::string text[2];
  for (int i = 0; i < 2; ++i) {
    if (ends[i].read_fd >= 0) {
      text[i] = ends[i].collect();
    }
  }
  const int status = reap_by(pid, std::chrono::steady_clock::now() + options.time_limit);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int i = 0; i < 2; ++i) {
    if (ends[i].read_fd < 0) {
      text[i] = ends[i].collect();
    }
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text[0], text[1],
          seconds};
}

} // namespace rig
