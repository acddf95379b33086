// Runs a program to its end for a test and collects what it printed.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace vr_test {

struct Finished {
  int exit_code = -1;  // -1 when the program did not exit normally
  int signal = 0;      // the signal that ended it, if one did
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

using Environment = std::map<std::string, std::optional<std::string>>;

// A program started by `start_program`; `wait` collects it.
class Running {
 public:
  Running(pid_t pid, std::filesystem::path dir) : pid_(pid), dir_(std::move(dir)) {}
  Running(Running&& other) noexcept : pid_(std::exchange(other.pid_, -1)), dir_(std::move(other.dir_)) {}
  ~Running() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  pid_t pid() const { return pid_; }
  std::string out_so_far() const { return read_file(dir_ / "out"); }
  std::string err_so_far() const { return read_file(dir_ / "err"); }

  Finished wait() {
    Finished finished;
    int status = 0;
    while (pid_ > 0 && ::waitpid(pid_, &status, 0) < 0) {
    }
    pid_ = -1;
    if (WIFEXITED(status)) finished.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) finished.signal = WTERMSIG(status);
    finished.out = read_file(dir_ / "out");
    finished.err = read_file(dir_ / "err");
    std::filesystem::remove_all(dir_);
    return finished;
  }

 private:
  pid_t pid_;
  std::filesystem::path dir_;
};

// Starts `argv` (argv[0] looked up on PATH) with the current environment plus `env` (a value of
// nullopt removes the variable); standard input is `stdin_path`.
inline Running start_program(const std::vector<std::string>& argv, const Environment& env = {},
                             const std::string& stdin_path = "/dev/null") {
  char dir_template[] = "/tmp/vr-child-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(dir_template);
  const auto out_path = dir / "out";
  const auto err_path = dir / "err";

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    vars[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
  }
  for (const auto& [name, value] : env) {
    if (value) vars[name] = *value; else vars.erase(name);
  }
  std::vector<std::string> env_entries;
  for (const auto& [name, value] : vars) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : env_entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args(argv);
  std::vector<char*> argp;
  for (auto& arg : args) argp.push_back(arg.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return Running(pid, dir);
}

// Runs the program to its end; see `start_program`.
inline Finished run_program(const std::vector<std::string>& argv, const Environment& env = {},
                            const std::string& stdin_path = "/dev/null") {
  return start_program(argv, env, stdin_path).wait();
}

// Polls `condition` every 10 ms until it holds or `limit` has passed.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The signal set of one line of /proc/PID/status ("SigCgt", "SigIgn"); empty when unreadable.
inline std::uint64_t signal_set(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
  }
  return 0;
}

inline bool in_set(std::uint64_t set, int sig) { return (set >> (sig - 1)) & 1; }

// True once the process catches both stop signals (its handlers are installed).
inline bool catches_stop_signals(pid_t pid) {
  const auto caught = signal_set(pid, "SigCgt");
  return in_set(caught, SIGTERM) && in_set(caught, SIGINT);
}

// True once the process ignores `sig` (a shell's `trap '' SIG` has run).
inline bool ignores(pid_t pid, int sig) { return in_set(signal_set(pid, "SigIgn"), sig); }

}  // namespace vr_test
