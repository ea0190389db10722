// Runs the clip service on the rig's private bus for the clip service tests:
// its stderr on the pipe the rig reads, started and waited for until it owns
// com.korvel.Tavrin, ended with SIGTERM.
#ifndef TAVRIN_TESTS_SERVICE_RUNNER_H
#define TAVRIN_TESTS_SERVICE_RUNNER_H

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include "bus_call.h"

#include "private_bus.h"
#include "process.h"

namespace clip_tests {

// A service built with sanitizers is slower, and their allocators hold on
// to freed memory: its times and memory are not the service's own.
#ifdef TAVRIN_SANITIZED_SERVICE
constexpr bool sanitized_service = true;
#else
constexpr bool sanitized_service = false;
#endif

// The audio sink the tests play into: the shipped clips' own format behind
// fixed caps (so that what arrives is the clip's samples), paced by the
// clock like a sound card.
inline std::string raw_file_sink(const std::string &path) {
  return "--audio-sink=audioconvert ! audioresample ! "
         "audio/x-raw,format=S16LE,rate=48000,channels=1 ! filesink location=" +
         path + " sync=true";
}

inline std::string read_whole_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline long file_size(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

class running_service {
public:
  // `shell_prefix` runs in the shell that starts the service (environment).
  explicit running_service(const std::vector<std::string> &args,
                           const std::string &shell_prefix = "") {
    // GLib's slices from malloc, so that the sanitizers and valgrind see
    // every GError and GList the service frees.
    std::vector<std::string> command{"/bin/sh", "-c",
                                     shell_prefix + "G_SLICE=always-malloc exec \"$@\" 2>&1", "sh"};
    std::vector<std::string> argv{TAVRIN_CLIP_SERVICE};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string &word : rig::target_command(argv)) {
      command.push_back(word);
    }
    process_ = rig::child_process(command);
    try {
      do {
        startup_lines_.push_back(process_.read_line(std::chrono::seconds(30)));
      } while (startup_lines_.back().find("serving ") == std::string::npos);
      rig::wait_for_name("com.korvel.Tavrin", std::chrono::seconds(30), &process_);
    } catch (const rig::rig_error &error) {
      // A start that failed says how the service ended and what it said (a
      // binary relinked meanwhile: "Text file busy" from the shell).
      const bool left = !process_.running();
      process_.stop(SIGTERM, std::chrono::seconds(10));
      throw rig::rig_error(std::string(error.what()) + "; the service " +
                           (left ? "left on its own" : "was stopped") + " (" + wait_status_text() +
                           "); it said: " + ::testing::PrintToString(startup_lines_));
    }
  }
  // Every run ends as a supervisor ends it, and must leave with status 0
  // (in sanitizer builds: with nothing leaked or overrun on any path).
  // A service that left on its own before the test ended it fails the test,
  // with its wait status and its last words.
  ~running_service() {
    if (process_.reaped()) {
      return; // the test saw its end
    }
    if (process_.running()) {
      const int status = process_.stop(SIGTERM);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    } else {
      ADD_FAILURE() << "the service left before the test ended it: " << wait_status_text()
                    << "; it said: " << ::testing::PrintToString(rest_of_output());
    }
    rig::wait_for_name("com.korvel.Tavrin", std::chrono::seconds(30), nullptr, false);
  }
  running_service(const running_service &) = delete;
  running_service &operator=(const running_service &) = delete;

  const std::vector<std::string> &startup_lines() const { return startup_lines_; }
  rig::child_process &process() { return process_; }

  // The next line it writes that contains `text`; earlier lines are kept.
  std::string line_with(const std::string &text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (;;) {
      std::string line = process_.read_line(timeout);
      said_.push_back(line);
      if (line.find(text) != std::string::npos) {
        return line;
      }
    }
  }
  const std::vector<std::string> &said() const { return said_; }
  // The lines read so far are forgotten: said() holds only those after.
  void forget_said() { said_.clear(); }

  // How it ended, once reaped: "exit status N" or "killed by signal N".
  std::string wait_status_text() const {
    const int status = process_.status();
    return WIFEXITED(status)     ? "exit status " + std::to_string(WEXITSTATUS(status))
           : WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) +
                                       (WCOREDUMP(status) ? " (core dumped)" : "")
                                 : "wait status " + std::to_string(status);
  }
  // What it wrote and no test read, up to its end (for a process that left).
  std::vector<std::string> rest_of_output() {
    std::vector<std::string> lines;
    try {
      for (int i = 0; i < 50; ++i) {
        lines.push_back(process_.read_line(std::chrono::milliseconds(500)));
      }
    } catch (const rig::rig_error &) {
      // its output ended
    }
    return lines;
  }

  // The service's open descriptors and resident memory, from /proc.
  int open_fds() const {
    int count = 0;
    for (int fd = 0; fd < 4096; ++fd) {
      const std::string path =
          "/proc/" + std::to_string(process_.pid()) + "/fd/" + std::to_string(fd);
      count += access(path.c_str(), F_OK) == 0 ? 1 : 0;
    }
    return count;
  }
  // CPU time used so far (user and system), in clock ticks.
  long cpu_ticks() const {
    std::ifstream stat("/proc/" + std::to_string(process_.pid()) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i == 14 || i == 15) { // utime, stime
        ticks += std::stol(field);
      }
    }
    return ticks;
  }
  // Context switches of each of its threads so far, by thread id: each is
  // a wake-up.
  std::map<std::string, long> thread_switches() const {
    std::map<std::string, long> switches;
    const std::string tasks = "/proc/" + std::to_string(process_.pid()) + "/task";
    DIR *dir = opendir(tasks.c_str());
    while (const dirent *task = dir != nullptr ? readdir(dir) : nullptr) {
      std::ifstream status(tasks + "/" + task->d_name + "/status");
      for (std::string line; task->d_name[0] != '.' && std::getline(status, line);) {
        if (line.find("ctxt_switches:") != std::string::npos) {
          switches[task->d_name] += std::stol(line.substr(line.find(':') + 1));
        }
      }
    }
    if (dir != nullptr) {
      closedir(dir);
    }
    return switches;
  }
  // How many threads it has now.
  int threads() const { return static_cast<int>(thread_switches().size()); }
  // The most wake-ups one thread made between two counts (of the threads
  // that lived through both).
  static long most_wakeups_of_a_thread(const std::map<std::string, long> &before,
                                       const std::map<std::string, long> &after) {
    long most = 0;
    for (const auto &[thread, switches] : after) {
      const auto earlier = before.find(thread);
      most = std::max(most, earlier != before.end() ? switches - earlier->second : 0);
    }
    return most;
  }
  // What it has read so far (/proc/PID/io): `rchar` bytes or `syscr` calls.
  long long io_count(const std::string &field) const {
    std::ifstream io("/proc/" + std::to_string(process_.pid()) + "/io");
    for (std::string line; std::getline(io, line);) {
      if (line.rfind(field + ":", 0) == 0) {
        return std::stoll(line.substr(field.size() + 1));
      }
    }
    ADD_FAILURE() << "no " << field << " in /proc/" << process_.pid() << "/io";
    return -1;
  }
  long peak_rss_kib() const { return status_kib("VmHWM:"); }
  long rss_kib() const { return status_kib("VmRSS:"); }

private:
  // A field of /proc/PID/status in KiB ("VmRSS:"), or -1.
  long status_kib(const std::string &field) const {
    std::ifstream status("/proc/" + std::to_string(process_.pid()) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind(field, 0) == 0) {
        return std::stol(line.substr(field.size()));
      }
    }
    return -1;
  }

  rig::child_process process_;
  std::vector<std::string> startup_lines_;
  std::vector<std::string> said_;
};

// What a call to the service gave: the reply's string, or the error's name
// and message.
struct call_result {
  std::string error; // empty on success
  std::string text;
};

// One raw call with any signature, so that error names and bad arguments
// can be seen: on `connection`, or on a fresh one when it is null.
template <typename... Args>
call_result call_service_on(sd_bus *connection, const char *member, const char *signature,
                            Args... args) {
  const rig::call_result raw =
      connection != nullptr
          ? rig::call_method_on(connection, rig::clip_service, member, signature, args...)
          : rig::call_method(rig::clip_service, member, signature, args...);
  call_result result;
  const char *text = nullptr;
  if (raw.status >= 0 && sd_bus_message_read(raw.reply, "s", &text) > 0) {
    result.text = text;
  } else if (raw.status < 0) {
    result.error = raw.error.name != nullptr ? raw.error.name : "<no name>";
    result.text = raw.error.message != nullptr ? raw.error.message : "";
  }
  return result;
}

template <typename... Args>
call_result call_service(const char *member, const char *signature, Args... args) {
  return call_service_on(nullptr, member, signature, args...);
}

} // namespace clip_tests

#endif
