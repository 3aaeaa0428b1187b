// SPDX-License-Identifier: MIT
// kq_async_process: posix_spawn, pipes and a pidfd (or a polling timer) on
// the executor's loop.
#include "kq_osal/async_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "executor/loop_handle.h"
#include "foundation/deadline.h"
#include "foundation/log_macros.h"
#include "foundation/process_exit.h"
#include "io/descriptors.h"
#include "io/process_testing.h"

extern char** environ;

namespace kq {
namespace osal {

namespace {

// Cleared for good by the first ENOSYS from pidfd_open(), or by the tests.
std::atomic<bool> pidfd_allowed{true};
std::atomic<uint64_t> reaped_by_pidfd{0};
std::atomic<uint64_t> reaped_by_polling{0};

// The child's output streams.
enum : int { kOutput = 0, kError = 1 };

constexpr std::chrono::milliseconds kFirstPoll{1};
constexpr std::chrono::milliseconds kLastPoll{50};

// What one turn of the loop takes from one output stream, at most: a child
// that writes as fast as it is read never lets its pipe run dry, and must
// not hold the loop for as long as it writes. Captured output: kReadsPerTurn
// reads of kReadSize bytes. A line callback: as many reads, and no more than
// kLinesPerTurn lines handed over (lines beyond wait in the stream's buffer
// for the next turn).
constexpr std::size_t kReadSize = 4096;
constexpr int kReadsPerTurn = 16;
constexpr std::size_t kLinesPerTurn = 256;
constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// Signals the child's process group, or the child alone when it left the
// group (setsid()). Only called before the child is reaped: until then its
// pid, and so its group id, cannot name anyone else.
void SignalChild(pid_t pid, int signo) {
  if (kill(-pid, signo) != 0) kill(pid, signo);
}

// Children spawned and not reaped yet, for the process's end: ExitProcess()
// ends them before exit(). A reap (waitpid() that collects the status) and
// the removal happen under the lock, so the end never signals a pid that
// was reaped already and may name another process.
std::mutex g_children_mutex;
std::vector<pid_t> g_children;  // under g_children_mutex

void EndChildrenAtExit() noexcept {
  const std::lock_guard<std::mutex> lock(g_children_mutex);
  for (const pid_t child : g_children) SignalChild(child, SIGKILL);
  // Each has been sent SIGKILL: wait a little for them to go, so that none
  // outlives this process; one that cannot die (stuck in the kernel) is
  // left to init.
  constexpr int kRounds = 100;
  for (int round = 0; round < kRounds; ++round) {
    bool left = false;
    for (const pid_t child : g_children) {
      siginfo_t info{};
      if (waitid(P_PID, static_cast<id_t>(child), &info,
                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == 0) {
        left = true;
      }
    }
    if (!left) return;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
}

void AddChild(pid_t child) {
  static const bool hooked = [] {
    AddExitHook(&EndChildrenAtExit);
    return true;
  }();
  static_cast<void>(hooked);
  const std::lock_guard<std::mutex> lock(g_children_mutex);
  g_children.push_back(child);
}

// waitpid(@p child, @p status, @p options) and, when it reaped the child,
// its removal from g_children, under the lock. A blocking wait (options
// without WNOHANG) is for a child that has been sent SIGKILL.
pid_t ReapChild(pid_t child, int* status, int options) {
  const std::lock_guard<std::mutex> lock(g_children_mutex);
  pid_t got;
  do {
    got = waitpid(child, status, options);
  } while (got < 0 && errno == EINTR);
  if (got != 0) {
    g_children.erase(std::remove(g_children.begin(), g_children.end(), child),
                     g_children.end());
  }
  return got;
}

// Parent's end of a pipe or socket pair: non-blocking, under the loop. One
// ioctl: Asio, told so, does not set it again at the first wait.
std::unique_ptr<kq_descriptor> Adopt(asio::io_context& io, int fd) {
  std::unique_ptr<kq_descriptor> descriptor(new kq_descriptor(io, fd));
  std::error_code ignored;  // a fresh pipe or socket takes it
  descriptor->non_blocking(true, ignored);
  return descriptor;
}

void CloseBoth(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// posix_spawn's attributes and file actions for one start.
struct spawn_setup {
  spawn_setup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~spawn_setup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  spawn_setup(const spawn_setup&) = delete;
  spawn_setup& operator=(const spawn_setup&) = delete;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

}  // namespace

namespace process_testing {
void SetPidfdAllowed(bool allowed) { pidfd_allowed.store(allowed); }
uint64_t ReapedByPidfd() { return reaped_by_pidfd.load(); }
uint64_t ReapedByPolling() { return reaped_by_polling.load(); }
}  // namespace process_testing

class __attribute__((visibility("hidden")))
kq_async_process::kq_async_process_ctx final : public kq_loop_handle {
 public:
  // One of the child's output streams.
  struct stream {
    std::unique_ptr<kq_descriptor> descriptor;
    std::string* kept;  // the result's text, or null when streamed
    bool* truncated;
    const std::function<void(const std::string&)>* on_line;
    // Streamed output read and not handed over yet: a line not ended, and
    // after a turn whose budget ran out, the lines behind it.
    std::string partial;
    // Bytes still to read once the child has been reaped: what the pipe
    // held then (kUnbounded before).
    std::size_t unread;
    bool slice_queued;  // a NextSlice() step is queued
    bool ended;         // all handed over (after the reap only)
  };

  // How a slice of a stream ended.
  enum class slice_end {
    budget,    // the turn's share is used up: more may be waiting
    dry,       // the pipe holds nothing now, or nothing more is to be read
    closed,    // the end of the output, or an error: the descriptor is gone
    released,  // a callback let go of the process
  };

  kq_async_process_ctx(kq_executor& owner, t_kq_process_options request,
                       Completion completion)
      : kq_loop_handle(owner),
        options(std::move(request)),
        done(std::move(completion)) {
    streams[kOutput] = stream{nullptr,
                              &result.output,
                              &result.output_truncated,
                              &options.on_output_line,
                              {},
                              kUnbounded,
                              false,
                              false};
    streams[kError] = stream{nullptr,
                             &result.error,
                             &result.error_truncated,
                             &options.on_error_line,
                             {},
                             kUnbounded,
                             false,
                             false};
    for (int tag : {kOutput, kError}) {
      if (*streams[tag].on_line) streams[tag].kept = nullptr;
    }
  }

  // The start, on the executor's thread: a queued job, or Start() itself
  // there (BeginInStart()), which must not run the completion inside it.
  bool BeginQueued() {
    Begin(false);
    return true;
  }
  bool BeginInStart() {
    Begin(true);
    return true;
  }

  void Begin(bool in_start) {
    if (terminate_requested) {
      Fail(ECANCELED, in_start);
      return;
    }
    int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
    int rc = 0;
    const bool capture_out = options.output_to == kq_process_output::capture;
    const bool capture_err = options.error_to == kq_process_output::capture;
    if ((capture_out && pipe2(out, O_CLOEXEC) != 0) ||
        (capture_err && pipe2(err, O_CLOEXEC) != 0) ||
        (!options.input.empty() &&
         socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0)) {
      rc = errno;
    }
    pid_t child = 0;
    if (rc == 0) rc = Spawn(out[1], err[1], in[1], &child);
    if (in[1] >= 0) close(in[1]);
    in[1] = -1;
    writers[kOutput] = out[1];
    writers[kError] = err[1];
    out[1] = err[1] = -1;
    if (rc != 0) {
      CloseWriters();
      CloseBoth(out);
      CloseBoth(err);
      CloseBoth(in);
      Fail(rc, in_start);
      return;
    }
    AddChild(child);
    pid.store(child);
    result.pid = child;
    asio::io_context& io = Executor().GetIoContext();
    // From here on the child exists: everything below is let go of by
    // Release(), which reaps it if it has not been reaped.
    Attach();
    for (int tag : {kOutput, kError}) {
      const int fd = tag == kOutput ? out[0] : err[0];
      if (fd < 0) continue;  // not captured
      streams[tag].descriptor = Adopt(io, fd);
      WaitForOutput(tag);
    }
    if (in[0] >= 0) {
      input = Adopt(io, in[0]);
      Feed();
    }
    if (options.timeout.count() > 0) ArmTimer(options.timeout);
    WatchExit(io);
  }

  // Standard stream @p fd of the child: @p end of a pipe when captured,
  // /dev/null when discarded, nothing to do when inherited.
  static int SetOutput(posix_spawn_file_actions_t* actions, int fd,
                       kq_process_output to, int end) {
    if (to == kq_process_output::capture) {
      return posix_spawn_file_actions_adddup2(actions, end, fd);
    }
    if (to == kq_process_output::discard) {
      return posix_spawn_file_actions_addopen(actions, fd, "/dev/null",
                                              O_WRONLY, 0);
    }
    return 0;
  }

  // posix_spawn with the child's ends as its standard streams.
  int Spawn(int out, int err, int in, pid_t* child) {
    std::vector<char*> argv;
    static char sh[] = "sh";
    static char dash_c[] = "-c";
    if (options.shell) {
      argv.push_back(sh);
      argv.push_back(dash_c);
    }
    for (std::string& arg : options.argv) argv.push_back(&arg[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (options.environment) {
      for (std::string& entry : *options.environment) {
        envp.push_back(&entry[0]);
      }
      envp.push_back(nullptr);
    }
    spawn_setup setup;
    int rc = in >= 0 ? posix_spawn_file_actions_adddup2(&setup.actions, in, 0)
                     : posix_spawn_file_actions_addopen(
                           &setup.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = SetOutput(&setup.actions, 1, options.output_to, out);
    if (rc == 0) rc = SetOutput(&setup.actions, 2, options.error_to, err);
    if (rc == 0 && !options.working_dir.empty()) {
      rc = posix_spawn_file_actions_addchdir_np(&setup.actions,
                                                options.working_dir.c_str());
    }
    // The calling thread's signal mask and an ignored SIGPIPE would be
    // inherited; the child starts as a fresh program does.
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &pipe);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK |
                                                     POSIX_SPAWN_SETSIGDEF |
                                                     POSIX_SPAWN_SETPGROUP);
    }
    if (rc != 0) return rc;
    char** env = options.environment ? envp.data() : environ;
    return options.shell ? posix_spawn(child, "/bin/sh", &setup.actions,
                                       &setup.attr, argv.data(), env)
                         : posix_spawnp(child, argv[0], &setup.actions,
                                        &setup.attr, argv.data(), env);
  }

  // A pidfd that becomes readable when the child exits, else a polling
  // deadline.
  void WatchExit(asio::io_context& io) {
    if (pidfd_allowed.load()) {
      const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid.load(), 0));
      if (fd >= 0) {
        exit_watch.reset(new kq_descriptor(io, fd));
        WaitForExit();
        return;
      }
      if (errno == ENOSYS) pidfd_allowed.store(false);
    }
    // Polling takes the end of both outputs as the hint that the child has
    // exited: they must end when the child's ends close.
    CloseWriters();
    poll_deadline.emplace(io);
    poll_interval = kFirstPoll;
    PollLater();
  }

  void WaitForExit() {
    exit_watch->async_wait(kq_descriptor::wait_read,
                           CompletionOf(&kq_async_process_ctx::OnExit));
  }

  void PollLater() {
    poll_deadline->ArmAfter(
        poll_interval,
        [self = Self<kq_async_process_ctx>()](const kq_deadline::wake& wake) {
          if (self->Released()) {
            self->DropIdle(self->poll_deadline);
          } else if (wake.expired()) {
            self->OnPoll();
          }
        });
  }

  // The timeout, then the grace period: one deadline, made when first
  // needed.
  void ArmTimer(std::chrono::milliseconds after) {
    if (!timer) timer.emplace(Executor().GetIoContext());
    timer->ArmAfter(after, [self = Self<kq_async_process_ctx>()](
                               const kq_deadline::wake& wake) {
      if (self->Released()) {
        self->DropIdle(self->timer);
      } else if (wake.expired()) {
        self->OnTimer();
      }
    });
  }

  void WaitForOutput(int tag) {
    streams[tag].descriptor->async_wait(
        kq_descriptor::wait_read,
        CompletionOf(tag == kOutput ? &kq_async_process_ctx::OnOutput
                                    : &kq_async_process_ctx::OnErrorOutput));
  }

  void OnOutput(const std::error_code& error) { OnReadable(kOutput, error); }
  void OnErrorOutput(const std::error_code& error) {
    OnReadable(kError, error);
  }

  // Once the child has been reaped, the steps of ChildGone() read what is
  // left, and a wait started before finds nothing to do.
  void OnReadable(int tag, const std::error_code& error) {
    if (error || reaped) return;
    Pump(tag);
  }

  // The next slice of a stream whose last turn used up its share.
  void NextOutputSlice() { NextSlice(kOutput); }
  void NextErrorSlice() { NextSlice(kError); }
  void NextSlice(int tag) {
    streams[tag].slice_queued = false;
    if (Released()) return;
    PublishCallback();  // the user's callbacks run in it
    Pump(tag);
  }

  // Hands over one slice of stream @p tag and arranges for the next: a
  // queued step when the turn's share ran out (the job goes behind the
  // jobs and completions already waiting, which is what bounds their
  // wait), a wait for the pipe when it ran dry. After the reap, the stream
  // ends once it has been read as far as the child left it.
  void Pump(int tag) {
    switch (Slice(tag)) {
      case slice_end::budget:
        // Refused only once the loop is ending, which releases everything.
        streams[tag].slice_queued =
            QueueStep(tag == kOutput ? &kq_async_process_ctx::NextOutputSlice
                                     : &kq_async_process_ctx::NextErrorSlice,
                      false);
        return;
      case slice_end::dry:
        if (!reaped) {
          WaitForOutput(tag);
          return;
        }
        break;
      case slice_end::closed:
        if (!reaped) {
          // Polling takes the end of both outputs as the hint that the
          // child has exited.
          if (poll_deadline && !streams[kOutput].descriptor &&
              !streams[kError].descriptor) {
            TryReap();
          }
          return;
        }
        break;
      case slice_end::released:
        return;
    }
    EndStream(tag);
  }

  void OnInputWritable(const std::error_code& error) {
    if (error || reaped) return;
    Feed();
  }

  void OnExit(const std::error_code& error) {
    if (error || reaped) return;
    if (!TryReap()) WaitForExit();
  }

  void OnPoll() {
    if (reaped) return;
    if (!TryReap()) {
      poll_interval = std::min(poll_interval * 2, kLastPoll);
      PollLater();
    }
  }

  void OnTimer() {
    if (reaped) return;
    if (!term_sent) {
      result.timed_out = true;
      BeginTermination();
    } else {
      SignalChild(pid.load(), SIGKILL);
    }
  }

  // Terminate(), any thread: posted to the loop.
  void Terminate() { OnLoop(&kq_async_process_ctx::BeginTermination, false); }

  // On the loop: SIGTERM now, SIGKILL after the grace period.
  void BeginTermination() {
    if (pid.load() == 0) {
      terminate_requested = true;  // the start has not run yet
      return;
    }
    if (reaped || term_sent || Released()) return;
    term_sent = true;
    SignalChild(pid.load(), SIGTERM);
    ArmTimer(options.kill_grace);
  }

  // One turn's share of stream @p tag: the lines its buffer still holds,
  // then reads, within the budget of kReadsPerTurn reads and kLinesPerTurn
  // lines. After the reap no more than the stream's unread bytes are read.
  slice_end Slice(int tag) {
    stream& s = streams[tag];
    std::size_t lines = kLinesPerTurn;
    if (s.kept == nullptr) {
      if (!HandOver(s, &lines)) return slice_end::released;
      if (lines == 0) return slice_end::budget;
    }
    char buffer[kReadSize];
    for (int reads = 0;;) {
      const std::size_t want = std::min(sizeof buffer, s.unread);
      if (want == 0) return slice_end::dry;
      if (reads == kReadsPerTurn) return slice_end::budget;
      const ssize_t got = read(s.descriptor->native_handle(), buffer, want);
      if (got > 0) {
        ++reads;
        const std::size_t size = static_cast<std::size_t>(got);
        if (s.unread != kUnbounded) s.unread -= size;
        if (s.kept != nullptr) {
          Keep(s, buffer, size);
          continue;
        }
        s.partial.append(buffer, size);
        if (!HandOver(s, &lines)) return slice_end::released;
        if (lines == 0) return slice_end::budget;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return slice_end::dry;
      }
      s.descriptor.reset();  // end of output, or an error: nothing more comes
      return slice_end::closed;
    }
  }

  // Captured output: kept up to output_limit, the rest dropped.
  void Keep(stream& s, const char* data, std::size_t size) {
    const std::size_t limit = options.output_limit;
    const std::size_t room = limit - std::min(limit, s.kept->size());
    s.kept->append(data, std::min(room, size));
    if (size > room) *s.truncated = true;
  }

  // Passes the lines that the buffer holds (a line longer than output_limit
  // in pieces of output_limit bytes) to the stream's callback, at most
  // *@p lines of them, counting them off; false when a callback let go of
  // the process.
  bool HandOver(stream& s, std::size_t* lines) {
    std::size_t begin = 0;
    const std::size_t piece = std::max<std::size_t>(options.output_limit, 1);
    while (*lines > 0) {
      const std::size_t end = s.partial.find('\n', begin);
      std::size_t next;
      if (end != std::string::npos && end - begin <= piece) {
        Deliver(s, s.partial.substr(begin, end - begin));
        next = end + 1;
      } else if (s.partial.size() - begin >= piece) {
        Deliver(s, s.partial.substr(begin, piece));
        next = begin + piece;
      } else {
        break;
      }
      if (!s.descriptor || Released()) return false;
      begin = next;
      --*lines;
    }
    s.partial.erase(0, begin);
    return true;
  }

  // A line callback that throws loses its line, not the process.
  void Deliver(stream& s, const std::string& line) {
    try {
      (*s.on_line)(line);
    } catch (const std::exception& e) {
      KQ_LOG_ERROR("thread exception %s", e.what());
    } catch (...) {
      KQ_LOG_ERROR("thread exception %s", "unknown exception");
    }
  }

  // Writes what the child has room for; closes its input once all is
  // written or it stopped reading.
  void Feed() {
    while (fed < options.input.size()) {
      const ssize_t sent =
          send(input->native_handle(), options.input.data() + fed,
               options.input.size() - fed, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        fed += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        input->async_wait(kq_descriptor::wait_write,
                          CompletionOf(&kq_async_process_ctx::OnInputWritable));
        return;
      } else {
        break;  // EPIPE: the child does not read (any more)
      }
    }
    input.reset();
  }

  // Reaps the child if it has exited, then completes; false while it runs.
  bool TryReap() {
    int status = 0;
    const pid_t got = ReapChild(pid.load(), &status, WNOHANG);
    if (got == 0) return false;
    if (got < 0) {
      result.wait_error =
          errno;  // ECHILD: SIGCHLD ignored, or reaped elsewhere
    } else if (WIFEXITED(status)) {
      result.exit_status = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.term_signal = WTERMSIG(status);
    }
    (exit_watch ? reaped_by_pidfd : reaped_by_polling).fetch_add(1);
    reaped = true;
    ChildGone();
    return true;
  }

  // The child is gone: what it left in the pipes is handed over, in slices
  // as before; then everything is let go of and the completion runs. Only
  // what a pipe holds now is read: a process that the child left behind
  // may hold the pipe open and write on, and is not waited for.
  void ChildGone() {
    CloseWriters();  // the outputs end now, unless a grandchild holds them
    for (stream& s : streams) {
      int held = 0;
      if (s.descriptor &&
          ioctl(s.descriptor->native_handle(), FIONREAD, &held) == 0) {
        s.unread = static_cast<std::size_t>(std::max(held, 0));
      }
    }
    for (int tag : {kOutput, kError}) {
      stream& s = streams[tag];
      // A queued slice goes on with the stream; a wait started before the
      // reap finds the child reaped and leaves it to the steps.
      if (!s.descriptor) {
        EndStream(tag);
      } else if (!s.slice_queued) {
        Pump(tag);
      }
      if (Released()) return;  // both ended, or a callback let go
    }
  }

  // Stream @p tag has been read as far as the child left it: its last line,
  // if not ended by a line feed, is handed over; once both streams have
  // ended, everything is let go of and the completion runs.
  void EndStream(int tag) {
    stream& s = streams[tag];
    if (s.ended) return;
    s.ended = true;
    s.descriptor.reset();
    if (s.kept == nullptr && !s.partial.empty()) {
      const std::string last = std::move(s.partial);
      s.partial.clear();
      Deliver(s, last);
      if (Released()) return;
    }
    if (!streams[kOutput].ended || !streams[kError].ended) return;
    Finish();
    Complete();
  }

  void Fail(int error, bool later) {
    result.start_error = error;
    KQ_LOG_ERROR("Process %s not started: %s", options.argv[0].c_str(),
                 std::strerror(error));
    if (!later || !QueueStep(&kq_async_process_ctx::Complete)) Complete();
  }

  void Complete() {
    Completion call = std::move(done);
    if (call) call(result);
  }

  // With a pidfd the parent keeps the write ends of the output pipes until
  // the child is reaped, so that the child's exit wakes the loop once (for
  // the pidfd), not once more for each pipe that it closes on its way out;
  // the data that the child writes still wakes the loop as it comes.
  void CloseWriters() {
    for (int& fd : writers) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }

  names Names() const override {
    return {"a step of a child process",
            "the output or completion of child process"};
  }
  uint32_t Number() const override { return static_cast<uint32_t>(pid.load()); }

  // Reaped, or the loop has ended: the child must not outlive it.
  void Release() override {
    if (!reaped && pid.load() > 0) {
      SignalChild(pid.load(), SIGKILL);
      int status;
      ReapChild(pid.load(), &status, 0);
      reaped = true;
    }
    CloseWriters();
    for (stream& s : streams) s.descriptor.reset();
    input.reset();
    exit_watch.reset();
    CancelDeadline(poll_deadline);
    CancelDeadline(timer);
  }
  bool HoldsLoopObjects() const override {
    return poll_deadline.has_value() || timer.has_value();
  }

  t_kq_process_options options;
  Completion done;
  // Written on the executor's thread once spawned; GetPid() reads it.
  std::atomic<pid_t> pid{0};
  // The rest: the executor's thread only.
  t_kq_process_result result;
  stream streams[2];
  int writers[2] = {-1, -1};  // the child's ends of the output pipes
  std::unique_ptr<kq_descriptor> input;
  std::size_t fed = 0;
  std::unique_ptr<kq_descriptor> exit_watch;  // the pidfd
  std::optional<kq_deadline> poll_deadline;
  std::chrono::milliseconds poll_interval{kFirstPoll};
  std::optional<kq_deadline> timer;
  bool term_sent = false;
  bool terminate_requested = false;
  bool reaped = false;
};

std::shared_ptr<kq_async_process> kq_async_process::Start(
    kq_executor& executor, t_kq_process_options options, Completion done) {
  if (options.argv.empty() || options.argv[0].empty()) {
    KQ_LOG_ERROR("Process refused: no program");
    return nullptr;
  }
  if (options.shell && options.argv.size() != 1) {
    KQ_LOG_ERROR("Process refused: a shell command is one argument");
    return nullptr;
  }
  if ((options.on_output_line &&
       options.output_to != kq_process_output::capture) ||
      (options.on_error_line &&
       options.error_to != kq_process_output::capture)) {
    KQ_LOG_ERROR("Process refused: a line callback needs captured output");
    return nullptr;
  }
  auto ctx = std::make_shared<kq_async_process_ctx>(
      executor, std::move(options), std::move(done));
  std::shared_ptr<kq_async_process> handle(new kq_async_process());
  handle->context_ = ctx;
  // On the loop's thread the child is spawned at once, without a trip
  // through the queue.
  if (!ctx->Launch(&kq_async_process_ctx::BeginInStart,
                   &kq_async_process_ctx::BeginQueued)) {
    return nullptr;
  }
  return handle;
}

std::shared_ptr<kq_async_process> kq_async_process::Start(
    const std::shared_ptr<kq_executor>& executor, t_kq_process_options options,
    Completion done) {
  kq_executor* const target = TargetOrRefuse(executor, "Start");
  if (!target) return nullptr;
  return Start(*target, std::move(options), std::move(done));
}

kq_async_process::~kq_async_process() = default;

void kq_async_process::Terminate() { context_->Terminate(); }

pid_t kq_async_process::GetPid() const { return context_->pid.load(); }

}  // namespace osal
}  // namespace kq
