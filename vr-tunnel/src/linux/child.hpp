// Child processes of the Linux backends (`ip`, `openvpn`): started without a shell from an
// absolute path, with nothing but standard input (inherited), a standard output pipe and a
// standard error pipe; every other descriptor is closed in the child. Signals start at their
// default action with none blocked, whatever the daemon set for itself.
//
// Contract:
// - Every child is reaped, always, by one process-wide reaper thread that watches its pidfd. A
//   handle can be dropped at any point (an abandoned coroutine, a failed attempt) without
//   leaving a zombie; `wait` only learns what the reaper found.
// - When the handle goes while the child still runs, `WhenDropped` decides: `Reap` lets it run
//   to its end, `Kill` sends SIGKILL first (an openvpn of an abandoned attempt must not outlive
//   it, nor an `ip` command of an abandoned health look land after the tear-down). The pipes close with the handle
//   (or with the `Pipe`s taken from it): later output is lost, and a child that still writes
//   ends by SIGPIPE (for `ip`, after its change is made: it reports only once it is done).
// - Signals go through a pidfd, so they never reach another process that reuses the pid.
// - A forced stop of the daemon ends every child at once (`end_all`) and from then on admits new
//   ones only for its own clean-up.
// - The two pipes are read independently, to their end or line by line, so that a chatty child
//   never blocks on a full pipe: read both concurrently (`run` does), or hand each to its own
//   reader task (`take_stdout`, `take_stderr`).
//
// Built on posix_spawn and pidfds rather than Boost.Process v2: 1.81's process handle kills
// its child when destroyed, and detaching it instead leaves the child unreaped, so the contract
// of `ip` (finish, yet be reaped, even when abandoned) cannot be had from it; and a wait for the
// exit through the edge-triggered reactor misses an exit that falls between the check and the
// wait. One reaper thread polling the pidfds has neither gap.
#pragma once

#include "result.hpp"
#include "unique_fd.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vr_tunnel::linux::child {

// A process pinned by a pidfd: its signals reach that process and never another one that
// later reuses the pid. Close-on-exec.
class Pidfd {
 public:
  // None when there is no such process (or pid is not above 0).
  static std::optional<Pidfd> open(pid_t pid);
  Pidfd(Pidfd&& other) noexcept = default;
  Pidfd& operator=(Pidfd&&) = delete;

  // False once the process has ended (or on any other refusal).
  bool signal(int number) const;
  // A second descriptor of the same process; -1 on failure.
  int duplicate() const;

 private:
  explicit Pidfd(int fd) : fd_(fd) {}
  vr_core::UniqueFd fd_;
};

// How a child ended.
struct Exit {
  int code = 0;            // the exit code, when `signal` is 0
  int signal = 0;          // the signal that ended it; 0 for a normal exit
  bool core_dumped = false;

  bool success() const { return signal == 0 && code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
  std::string text() const;
  friend bool operator==(const Exit&, const Exit&) = default;
};

// What becomes of a child that still runs when its handle is dropped.
enum class WhenDropped { Reap, Kill };

struct Command {
  std::string program;             // absolute path; never looked up on PATH
  std::vector<std::string> args;   // after the program name
  WhenDropped when_dropped = WhenDropped::Reap;
  std::string cwd;                 // the child's working folder; empty: the daemon's
};

// The read end of a child's standard output or standard error.
class Pipe {
 public:
  Pipe() = default;
  explicit Pipe(boost::asio::posix::stream_descriptor fd) : fd_(std::move(fd)) {}

  // The next line without its "\n". A last piece without a newline is a line too; a line
  // longer than 64 KiB comes in pieces of that size. None at the end of the stream or after a
  // read error. Cancellation throws operation_aborted.
  boost::asio::awaitable<std::optional<std::string>> read_line();
  // Everything left until the end of the stream (a read error ends it too). Cancellation
  // throws operation_aborted.
  boost::asio::awaitable<std::string> read_to_end();

 private:
  boost::asio::posix::stream_descriptor* fd() { return fd_ ? &*fd_ : nullptr; }
  std::optional<boost::asio::posix::stream_descriptor> fd_;
  std::string buffer_;
};

class Child {
 public:
  // Starts `command`, its pipes bound to `ex`. Fails with the system's error text (no context):
  // a program that does not exist, cannot be executed or is not an absolute path, a working
  // folder that cannot be entered; after `end_all`, with "the daemon is stopping" unless `ex`
  // runs on the context it admitted.
  static vr_core::Result<Child> spawn(const boost::asio::any_io_executor& ex, Command command);

  // A handle moved from may only be destroyed.
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  // See `WhenDropped`; the child is reaped in every case.
  ~Child();

  pid_t pid() const { return pid_; }

  // The pipes, each once; afterwards the handle holds an empty pipe.
  Pipe take_stdout() { return std::move(out_); }
  Pipe take_stderr() { return std::move(err_); }

  // Until the child has ended and been reaped. Fails only when the reaper could not learn the
  // status (the system's error text). Cancellation throws operation_aborted; the child runs on.
  boost::asio::awaitable<vr_core::Result<Exit>> wait();
  // The exit once the child has been reaped; none while it runs.
  std::optional<Exit> try_wait() const;

  // Sends `number` to the child; false once it has ended (or on any other refusal).
  bool signal(int number) const;

  struct Status;  // shared with the reaper

 private:
  Child(pid_t pid, Pidfd pidfd, WhenDropped when_dropped, std::shared_ptr<Status> status, Pipe out,
        Pipe err);

  pid_t pid_;
  std::optional<Pidfd> pidfd_;  // for signals; the reaper holds its own
  WhenDropped when_dropped_;
  std::shared_ptr<Status> status_;
  Pipe out_;
  Pipe err_;
};

struct Output {
  Exit exit;
  std::string out;  // raw bytes of standard output
  std::string err;  // raw bytes of standard error
};

// For a forced stop, whose clean-up runs on `admitted` while tasks elsewhere (a bring-up or
// tear-down that would not stop in time) may still go on: from this call on only tasks of
// `admitted` may start a child, for good. Every child still running gets SIGTERM (openvpn takes
// its routes back; an `ip` command held before its change makes none); those not reaped within
// `grace` get SIGKILL and are waited for as long again. Blocks. Returns the children still not
// reaped then, each as "ip (pid 4711)"; empty once all are gone.
std::vector<std::string> end_all(const boost::asio::execution_context& admitted, std::chrono::milliseconds grace);

// Runs `command` to its end: both pipes read to their end at the same time, then the exit.
// Fails as `Child::spawn` or `Child::wait` do. Abandoning the call drops the child as its
// `when_dropped` says.
boost::asio::awaitable<vr_core::Result<Output>> run(Command command);

}  // namespace vr_tunnel::linux::child
