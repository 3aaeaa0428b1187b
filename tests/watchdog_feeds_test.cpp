// SPDX-License-Identifier: MIT
// kq_watchdog: the service manager's and the hardware watchdog's feeds and
// the loop-lag figures. The daemon is process-wide, the variables are read
// from the environment and a stopped feed is what the cases look for, so
// every case runs in a child process, against a datagram socket or a FIFO
// that the child made in a temporary folder of its own. The check period is
// shortened through the internal test hook.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/executor.h"
#include "kq_osal/watchdog.h"
#include "support/child_expect.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/test_executor.h"
#include "support/watchdog_child.h"
#include "watchdog/watchdog_testing.h"

namespace {

using kq::osal::DEADLOCK_ACTION_IGNORE;
using kq::osal::kq_executor_stats;
using kq::osal::kq_watchdog;
using kq_test::Block;
using kq_test::EnableWatchdog;
using kq_test::ExpectChildPasses;
using kq_test::kWatchdogWait;
using kq_test::Notification;
using kq_test::Stop;
using kq_test::TestExecutor;
using kq_test::WaitForChecks;
using kq_test::WaitForMoreChecks;
using kq_test::WaitUntil;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr unsigned int kPeriodMs = 50;

// A temporary folder of the child's own, removed with what it holds.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") +
                          "/kq_watchdog_feeds.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    KQ_CHILD_CHECK(mkdtemp(buf.data()) != nullptr);
    path_ = buf.data();
  }
  ~TempDir() {
    for (const std::string& file : files_) ::unlink(file.c_str());
    ::rmdir(path_.c_str());
  }
  std::string File(const char* name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Waits up to @p timeout for @p fd to become readable.
bool Readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// The service manager's end: a datagram socket bound to a path in a
// temporary folder, or to an abstract name.
class FakeServiceManager {
 public:
  explicit FakeServiceManager(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    KQ_CHILD_CHECK(fd_ >= 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    KQ_CHILD_CHECK(name.size() < sizeof addr.sun_path);
    std::memcpy(addr.sun_path, name.data(), name.size());
    socklen_t len = sizeof addr;
    if (name[0] == '@') {
      addr.sun_path[0] = '\0';
      len =
          static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    }
    KQ_CHILD_CHECK(::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) ==
                   0);
  }
  ~FakeServiceManager() { ::close(fd_); }

  // A receive buffer as small as the system allows, so that a manager
  // that stops reading fills up after a few datagrams.
  void ShrinkQueue() {
    const int size = 1;
    KQ_CHILD_CHECK(
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0);
  }

  // Hands this socket to the process the way systemd does.
  void Export(const char* usec) {
    KQ_CHILD_CHECK(::setenv("NOTIFY_SOCKET", name_.c_str(), 1) == 0);
    KQ_CHILD_CHECK(::setenv("WATCHDOG_USEC", usec, 1) == 0);
    KQ_CHILD_CHECK(
        ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1) == 0);
  }

  // The next datagram, or "" when none comes within @p timeout.
  std::string Receive(std::chrono::milliseconds timeout) {
    if (!Readable(fd_, timeout)) return "";
    char buf[512];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }

  // Every datagram that arrives within @p window.
  std::vector<std::string> Collect(std::chrono::milliseconds window) {
    std::vector<std::string> got;
    const auto end = Clock::now() + window;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      const std::string m = Receive(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
      if (!m.empty()) got.push_back(m);
    }
    return got;
  }

  // Waits for a datagram that starts with @p prefix; returns it, or "".
  std::string WaitFor(const std::string& prefix,
                      std::vector<std::string>* before = nullptr) {
    const auto end = Clock::now() + kWatchdogWait;
    while (Clock::now() < end) {
      const std::string m = Receive(100ms);
      if (m.compare(0, prefix.size(), prefix) == 0 && !m.empty()) return m;
      if (!m.empty() && before != nullptr) before->push_back(m);
    }
    return "";
  }

 private:
  std::string name_;
  int fd_ = -1;
};

std::size_t CountOf(const std::vector<std::string>& messages,
                    const std::string& text) {
  std::size_t n = 0;
  for (const std::string& m : messages) n += m == text ? 1 : 0;
  return n;
}

// An executor that reports silence (OnDeadLocked) and carries on, returned
// once it has answered a ping: a slow start (valgrind, qemu) is no silence.
std::shared_ptr<TestExecutor> MakeRunning(const char* name,
                                          Notification* reported) {
  auto executor = std::make_shared<TestExecutor>(name);
  executor->on_deadlocked = [reported](int) {
    if (reported != nullptr) reported->Notify();
    return static_cast<int>(DEADLOCK_ACTION_IGNORE);
  };
  executor->Run();
  KQ_CHILD_CHECK(WaitUntil(
      [&] { return kq_watchdog::GetStats(*executor).pings_answered >= 1; }));
  return executor;
}

// The full cycle against a fake service manager at @p socket_name: fed at
// the rate asked for while every executor answers, silent with a STATUS=
// line once one is stuck past the timeout, fed again once it answers.
void ServiceCycle(const std::string& socket_name) {
  FakeServiceManager manager(socket_name);
  manager.Export("200000");  // 200 ms: one WATCHDOG=1 per 100 ms
  EnableWatchdog(20);        // silent from the fourth unanswered check
  auto calm = MakeRunning("calm", nullptr);
  auto stuck = MakeRunning("stuck", nullptr);
  KQ_CHILD_CHECK(kq_watchdog::EnableServiceWatchdog() ==
                 kq::osal::SERVICE_WATCHDOG_FEEDING);

  const std::vector<std::string> healthy = manager.Collect(1000ms);
  const std::size_t feeds = CountOf(healthy, "WATCHDOG=1");
  // At most one per half interval (plus the one sent at once); at least a
  // few, with room for slow sanitizer and emulator runs.
  KQ_CHILD_CHECK(feeds <= 12);
  KQ_CHILD_CHECK(feeds >= 3);
  KQ_CHILD_CHECK(feeds == healthy.size());

  Notification gate;
  Block(*stuck, gate);
  std::vector<std::string> before;
  const std::string status = manager.WaitFor("STATUS=", &before);
  KQ_CHILD_CHECK(status.find("STATUS=stuck (" +
                             std::to_string(stuck->GetThreadId()) +
                             ") not answering for ") == 0);
  // It names what the executor runs: Block()'s job, an Invoke() of a lambda.
  KQ_CHILD_CHECK(status.find(", running a job calling ") != std::string::npos);
  // No feed once the check has found it silent: the service manager
  // would restart the process.
  const std::vector<std::string> silent = manager.Collect(600ms);
  KQ_CHILD_CHECK(CountOf(silent, "WATCHDOG=1") == 0);

  gate.Notify();
  std::vector<std::string> recovering;
  KQ_CHILD_CHECK(
      manager.WaitFor("STATUS=every executor answering", &recovering) ==
      "STATUS=every executor answering");
  KQ_CHILD_CHECK(CountOf(recovering, "WATCHDOG=1") == 0);
  KQ_CHILD_CHECK(manager.WaitFor("WATCHDOG=1") == "WATCHDOG=1");
  Stop(*stuck);
  Stop(*calm);
}

TEST(ServiceWatchdog, FedWhileAllAnswerStoppedWhileOneIsStuckResumedAfter) {
  ExpectChildPasses(kPeriodMs, [] {
    TempDir dir;
    ServiceCycle(dir.File("notify"));
  });
}

TEST(ServiceWatchdog, AbstractSocketNameIsReached) {
  ExpectChildPasses(kPeriodMs, [] {
    ServiceCycle("@kq_watchdog_feeds_test." + std::to_string(::getpid()));
  });
}

// Lines at @p level whose text starts with @p prefix.
std::size_t CountLogsStartingWith(int level, const std::string& prefix) {
  std::size_t n = 0;
  for (const kq_test::LogRecord& r : kq_test::Logs()) {
    n += r.level == level && r.text.rfind(prefix, 0) == 0 ? 1 : 0;
  }
  return n;
}

TEST(ServiceWatchdog, FeedIntervalIsBoundedAtBothEnds) {
  // At the floor: a feed every 10 ms, and not more often.
  ExpectChildPasses(kPeriodMs, [] {
    TempDir dir;
    FakeServiceManager manager(dir.File("notify"));
    manager.Export("20000");
    EnableWatchdog(60);
    KQ_CHILD_CHECK(kq_watchdog::EnableServiceWatchdog() ==
                   kq::osal::SERVICE_WATCHDOG_FEEDING);
    KQ_CHILD_CHECK(kq_test::Logs().empty());
    const std::size_t feeds = CountOf(manager.Collect(500ms), "WATCHDOG=1");
    KQ_CHILD_CHECK(feeds >= 3);
    KQ_CHILD_CHECK(feeds <= 52);
  });
  // Above the ceiling (the first value overflowed the clock's time points):
  // one line, the first feed at once, then one an hour, no spinning.
  for (const char* usec : {"20000000000000000", "18446744073709551615"}) {
    SCOPED_TRACE(usec);
    ExpectChildPasses(kPeriodMs, [usec] {
      TempDir dir;
      FakeServiceManager manager(dir.File("notify"));
      manager.Export(usec);
      EnableWatchdog(60);
      KQ_CHILD_CHECK(kq_watchdog::EnableServiceWatchdog() ==
                     kq::osal::SERVICE_WATCHDOG_FEEDING);
      KQ_CHILD_CHECK(kq_test::Logs().size() == 1);
      KQ_CHILD_CHECK(kq_test::CountLogs(
                         KQ_LOG_LEVEL_ERROR,
                         std::string("WATCHDOG_USEC ") + usec +
                             " above 7200000000; feeding every 3600 s") == 1);
      KQ_CHILD_CHECK(manager.Receive(kWatchdogWait) == "WATCHDOG=1");
      const uint64_t checks = kq::osal::watchdog::ChecksDoneForTesting();
      KQ_CHILD_CHECK(manager.Collect(500ms).empty());
      // The daemon thread still runs its checks.
      KQ_CHILD_CHECK(WaitForChecks(checks + 2));
    });
  }
}

TEST(ServiceWatchdog, TargetThatTakesNoDatagramIsRefusedAndTheOldOneKept) {
  struct Case {
    const char* name;
    std::function<std::string(TempDir&)> make;  // the NOTIFY_SOCKET value
    std::string error;
  };
  const Case cases[] = {
      {"missing path", [](TempDir& d) { return d.File("missing"); },
       "No such file or directory"},
      {"regular file",
       [](TempDir& d) {
         const std::string path = d.File("plain");
         const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
         KQ_CHILD_CHECK(fd >= 0);
         ::close(fd);
         return path;
       },
       "Connection refused"},
      {"abstract name nobody bound",
       [](TempDir&) {
         return "@kq_watchdog_feeds_unbound." + std::to_string(::getpid());
       },
       "Connection refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectChildPasses(kPeriodMs, [&c] {
      TempDir dir;
      FakeServiceManager good(dir.File("notify"));
      good.Export("200000");
      EnableWatchdog(60);
      KQ_CHILD_CHECK(kq_watchdog::EnableServiceWatchdog() ==
                     kq::osal::SERVICE_WATCHDOG_FEEDING);
      KQ_CHILD_CHECK(good.Receive(kWatchdogWait) == "WATCHDOG=1");

      const std::string bad = c.make(dir);
      KQ_CHILD_CHECK(::setenv("NOTIFY_SOCKET", bad.c_str(), 1) == 0);
      KQ_CHILD_CHECK(kq_watchdog::EnableServiceWatchdog() ==
                     kq::osal::SERVICE_WATCHDOG_FAILED);
      KQ_CHILD_CHECK(kq_test::Logs().size() == 1);
      KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                                        "sendto NOTIFY_SOCKET " + bad +
                                            " failed: " + c.error) == 1);
      // The earlier target is still fed.
      KQ_CHILD_CHECK(good.WaitFor("WATCHDOG=1") == "WATCHDOG=1");
      KQ_CHILD_CHECK(good.WaitFor("WATCHDOG=1") == "WATCHDOG=1");
    });
  }
}

// Start-up and stop notifications, for a unit with Type=notify: they need no
// deadlock watchdog and no WATCHDOG_USEC.
TEST(ServiceNotify, ReadyStoppingAndStatusReachTheServiceManager) {
  for (const bool abstract : {false, true}) {
    SCOPED_TRACE(abstract ? "abstract name" : "path");
    ExpectChildPasses(kPeriodMs, [abstract] {
      TempDir dir;
      FakeServiceManager manager(abstract ? "@kq_watchdog_notify." +
                                                std::to_string(::getpid())
                                          : dir.File("notify"));
      manager.Export("1000000");
      ::unsetenv("WATCHDOG_USEC");
      KQ_CHILD_CHECK(kq_watchdog::NotifyReady() ==
                     kq::osal::SERVICE_NOTIFY_SENT);
      KQ_CHILD_CHECK(kq_watchdog::NotifyStatus("warming up") ==
                     kq::osal::SERVICE_NOTIFY_SENT);
      KQ_CHILD_CHECK(kq_watchdog::NotifyStatus("") ==
                     kq::osal::SERVICE_NOTIFY_SENT);
      KQ_CHILD_CHECK(kq_watchdog::NotifyStopping() ==
                     kq::osal::SERVICE_NOTIFY_SENT);
      KQ_CHILD_CHECK(manager.Receive(kWatchdogWait) == "READY=1");
      KQ_CHILD_CHECK(manager.Receive(kWatchdogWait) == "STATUS=warming up");
      KQ_CHILD_CHECK(manager.Receive(kWatchdogWait) == "STATUS=");
      KQ_CHILD_CHECK(manager.Receive(kWatchdogWait) == "STOPPING=1");
      KQ_CHILD_CHECK(manager.Collect(100ms).empty());
      KQ_CHILD_CHECK(kq_test::Logs().empty());
    });
  }
}

TEST(ServiceNotify, WithoutNotifySocketNothingIsDone) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    SCOPED_TRACE(value == nullptr ? "unset" : "empty");
    ExpectChildPasses(kPeriodMs, [value] {
      if (value == nullptr) {
        ::unsetenv("NOTIFY_SOCKET");
      } else {
        ::setenv("NOTIFY_SOCKET", value, 1);
      }
      KQ_CHILD_CHECK(kq_watchdog::NotifyReady() ==
                     kq::osal::SERVICE_NOTIFY_NOT_SUPERVISED);
      KQ_CHILD_CHECK(kq_watchdog::NotifyStatus("x") ==
                     kq::osal::SERVICE_NOTIFY_NOT_SUPERVISED);
      KQ_CHILD_CHECK(kq_watchdog::NotifyStopping() ==
                     kq::osal::SERVICE_NOTIFY_NOT_SUPERVISED);
      KQ_CHILD_CHECK(kq_test::Logs().empty());
    });
  }
}

TEST(ServiceNotify, FailuresAreResultsAndEachRunOfThemIsLoggedOnce) {
  ExpectChildPasses(kPeriodMs, [] {
    TempDir dir;
    const std::string missing = dir.File("missing");
    ::setenv("NOTIFY_SOCKET", missing.c_str(), 1);
    KQ_CHILD_CHECK(kq_watchdog::NotifyReady() ==
                   kq::osal::SERVICE_NOTIFY_FAILED);
    KQ_CHILD_CHECK(kq_watchdog::NotifyStopping() ==
                   kq::osal::SERVICE_NOTIFY_FAILED);
    KQ_CHILD_CHECK(kq_test::Logs().size() == 1);
    KQ_CHILD_CHECK(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "NotifyReady",
                                   "READY=1 to NOTIFY_SOCKET " + missing +
                                       " failed: No such file or directory"));

    // A success ends the run; the next failure is logged again.
    FakeServiceManager manager(dir.File("notify"));
    manager.Export("1000000");
    KQ_CHILD_CHECK(kq_watchdog::NotifyReady() == kq::osal::SERVICE_NOTIFY_SENT);
    ::setenv("NOTIFY_SOCKET", "relative", 1);
    KQ_CHILD_CHECK(kq_watchdog::NotifyStatus("x") ==
                   kq::osal::SERVICE_NOTIFY_FAILED);
    KQ_CHILD_CHECK(kq_test::Logs().size() == 2);
    KQ_CHILD_CHECK(kq_test::HasLog(KQ_LOG_LEVEL_ERROR, "NotifyStatus",
                                   "unsupported NOTIFY_SOCKET relative"));

    // A manager that stops reading: the sends fail at once instead of
    // waiting for room, and the run is one line.
    manager.Export("1000000");
    manager.ShrinkQueue();
    kq_test::ClearLogs();
    int sent = 0;
    while (sent < 100000 && kq_watchdog::NotifyStatus("filling") ==
                                kq::osal::SERVICE_NOTIFY_SENT) {
      ++sent;
    }
    KQ_CHILD_CHECK(sent < 100000);
    for (int i = 0; i < 5; ++i) {
      KQ_CHILD_CHECK(kq_watchdog::NotifyStatus("filling") ==
                     kq::osal::SERVICE_NOTIFY_FAILED);
    }
    KQ_CHILD_CHECK(kq_test::Logs().size() == 1);
    KQ_CHILD_CHECK(CountLogsStartingWith(KQ_LOG_LEVEL_ERROR,
                                         "STATUS=filling to NOTIFY_SOCKET ") ==
                   1);
  });
}

TEST(ServiceNotify, StatusTextMustBeOneLine) {
  struct Case {
    const char* text;
    std::string line;
  };
  const Case cases[] = {
      {nullptr, "invalid status text (null)"},
      {"ok\nREADY=1", "invalid status text ok\nREADY=1"},
      {"ok\r", "invalid status text ok\r"},
  };
  ExpectChildPasses(kPeriodMs, [&cases] {
    TempDir dir;
    FakeServiceManager manager(dir.File("notify"));
    manager.Export("1000000");
    for (const Case& c : cases) {
      kq_test::ClearLogs();
      KQ_CHILD_CHECK(kq_watchdog::NotifyStatus(c.text) ==
                     kq::osal::SERVICE_NOTIFY_FAILED);
      KQ_CHILD_CHECK(kq_test::Logs().size() == 1);
      KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, c.line) == 1);
    }
    // Refusals are not send failures: each is logged, and nothing went out.
    KQ_CHILD_CHECK(manager.Collect(100ms).empty());
  });
}

TEST(ServiceWatchdog, WithoutTheVariablesNothingIsDone) {
  struct Case {
    const char* name;
    const char* notify_socket;  // null: unset
    const char* usec;
    bool other_pid;
  };
  const Case cases[] = {
      {"no variables", nullptr, nullptr, false},
      {"no interval", "/tmp/kq-none", nullptr, false},
      {"no socket", nullptr, "1000000", false},
      {"empty socket", "", "1000000", false},
      {"meant for another process", "/tmp/kq-none", "1000000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectChildPasses(kPeriodMs, [&c] {
      ::unsetenv("NOTIFY_SOCKET");
      ::unsetenv("WATCHDOG_USEC");
      ::unsetenv("WATCHDOG_PID");
      if (c.notify_socket) ::setenv("NOTIFY_SOCKET", c.notify_socket, 1);
      if (c.usec) ::setenv("WATCHDOG_USEC", c.usec, 1);
      if (c.other_pid) {
        ::setenv("WATCHDOG_PID", std::to_string(::getpid() + 1).c_str(), 1);
      }
      // Not even the enabled watchdog is asked for: nothing is done.
      KQ_CHILD_CHECK(kq_watchdog::EnableServiceWatchdog() ==
                     kq::osal::SERVICE_WATCHDOG_NOT_SUPERVISED);
      KQ_CHILD_CHECK(kq_test::Logs().empty());
    });
  }
}

TEST(ServiceWatchdog, MalformedVariablesOrNoWatchdogAreRefusedWithOneLine) {
  struct Case {
    const char* notify_socket;
    const char* usec;
    bool enable;
    std::string line;
  };
  const std::string long_path = "/" + std::string(200, 'x');
  const Case cases[] = {
      {"/tmp/kq-none", "abc", true, "invalid WATCHDOG_USEC abc"},
      {"/tmp/kq-none", "0", true, "invalid WATCHDOG_USEC 0"},
      {"/tmp/kq-none", "-5", true, "invalid WATCHDOG_USEC -5"},
      // Below the floor: a feed more often than every 10 ms.
      {"/tmp/kq-none", "1", true, "WATCHDOG_USEC 1 below 20000"},
      {"/tmp/kq-none", "100", true, "WATCHDOG_USEC 100 below 20000"},
      {"/tmp/kq-none", "19999", true, "WATCHDOG_USEC 19999 below 20000"},
      {"/tmp/kq-none", "18446744073709551616", true,
       "invalid WATCHDOG_USEC 18446744073709551616"},
      {"relative/path", "1000000", true,
       "unsupported NOTIFY_SOCKET relative/path"},
      {"vsock:2:9", "1000000", true, "unsupported NOTIFY_SOCKET vsock:2:9"},
      {"@", "1000000", true, "unsupported NOTIFY_SOCKET @"},
      {long_path.c_str(), "1000000", true,
       "unsupported NOTIFY_SOCKET " + long_path},
      {"/tmp/kq-none", "1000000", false,
       "the deadlock watchdog is not enabled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ExpectChildPasses(kPeriodMs, [&c] {
      ::setenv("NOTIFY_SOCKET", c.notify_socket, 1);
      ::setenv("WATCHDOG_USEC", c.usec, 1);
      ::unsetenv("WATCHDOG_PID");
      if (c.enable) EnableWatchdog(60);
      KQ_CHILD_CHECK(kq_watchdog::EnableServiceWatchdog() ==
                     kq::osal::SERVICE_WATCHDOG_FAILED);
      KQ_CHILD_CHECK(kq_test::Logs().size() == 1);
      KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, c.line) == 1);
    });
  }
}

// The device's end: a FIFO in a temporary folder, read non-blocking.
class FakeDevice {
 public:
  explicit FakeDevice(TempDir& dir) : path_(dir.File("watchdog")) {
    KQ_CHILD_CHECK(::mkfifo(path_.c_str(), 0600) == 0);
    // The reader first, so that the library's non-blocking open finds one.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    KQ_CHILD_CHECK(fd_ >= 0);
  }
  ~FakeDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  const char* Path() const { return path_.c_str(); }

  // The reader goes away: writes to the FIFO fail with EPIPE from now on.
  void CloseReader() {
    ::close(fd_);
    fd_ = -1;
  }

  // Fills the FIFO up to its capacity through a writer of the test's own,
  // so that the next write fails with EAGAIN.
  void Fill() {
    const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    KQ_CHILD_CHECK(writer >= 0);
    const std::string block(4096, 'x');
    while (::write(writer, block.data(), block.size()) > 0) {
    }
    while (::write(writer, block.data(), 1) > 0) {
    }
    KQ_CHILD_CHECK(errno == EAGAIN);
    ::close(writer);
  }

  // Everything written within @p window (up to the first bytes when
  // @p first_only); *closed tells whether the writer closed its end.
  std::string Collect(std::chrono::milliseconds window, bool* closed = nullptr,
                      bool first_only = false) {
    std::string got;
    const auto end = Clock::now() + window;
    for (auto now = Clock::now(); now < end; now = Clock::now()) {
      if (!Readable(fd_, std::chrono::duration_cast<std::chrono::milliseconds>(
                             end - now))) {
        continue;
      }
      char buf[256];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      if (n > 0 && first_only) break;
      if (n == 0) {
        if (closed != nullptr) *closed = true;
        break;
      }
    }
    return got;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST(HardwareWatchdog, KeptAliveWhileHealthyNotWhileStuckMagicCloseOnDisable) {
  ExpectChildPasses(kPeriodMs, [] {
    TempDir dir;
    FakeDevice device(dir);
    EnableWatchdog(20);
    Notification reported;
    auto stuck = MakeRunning("stuck", &reported);
    KQ_CHILD_CHECK(kq_watchdog::EnableHardwareWatchdog(device.Path(), 1) == 0);
    // A FIFO takes no WDIOC_SETTIMEOUT: said once, then used all the same.
    const auto no_timeout_lines = [&device] {
      const std::string head =
          std::string(device.Path()) + " does not take WDIOC_SETTIMEOUT (";
      const std::string tail = "); assuming 1 s";
      int n = 0;
      for (const kq_test::LogRecord& r : kq_test::Logs()) {
        n += r.level == KQ_LOG_LEVEL_ERROR && r.text.rfind(head, 0) == 0 &&
                     r.text.size() > tail.size() &&
                     r.text.compare(r.text.size() - tail.size(), tail.size(),
                                    tail) == 0
                 ? 1
                 : 0;
      }
      return n;
    };
    KQ_CHILD_CHECK(no_timeout_lines() == 1);

    // Fed every min(1 s / 2, check period) = 50 ms.
    const std::string healthy = device.Collect(600ms);
    KQ_CHILD_CHECK(healthy.size() >= 3);
    KQ_CHILD_CHECK(healthy.size() <= 14);
    KQ_CHILD_CHECK(healthy.find('V') == std::string::npos);

    Notification gate;
    Block(*stuck, gate);
    KQ_CHILD_CHECK(reported.WaitFor(kWatchdogWait));
    device.Collect(10ms);  // what was written before the verdict
    KQ_CHILD_CHECK(device.Collect(500ms).empty());

    gate.Notify();
    KQ_CHILD_CHECK(!device.Collect(kWatchdogWait, nullptr, true).empty());
    KQ_CHILD_CHECK(no_timeout_lines() == 1);

    KQ_CHILD_CHECK(kq_watchdog::DisableHardwareWatchdog() == 0);
    bool closed = false;
    const std::string last = device.Collect(kWatchdogWait, &closed);
    KQ_CHILD_CHECK(closed);
    KQ_CHILD_CHECK(!last.empty() && last.back() == 'V');
    // Disabled: nothing more is written, a second disable is refused.
    KQ_CHILD_CHECK(kq_watchdog::DisableHardwareWatchdog() == -1);
    KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                                      "no watchdog device enabled") == 1);
    Stop(*stuck);
  });
}

TEST(HardwareWatchdog, RefusalsAreOneLineEach) {
  ExpectChildPasses(kPeriodMs, [] {
    TempDir dir;
    const std::string missing = dir.File("missing");
    // Before the watchdog is enabled.
    KQ_CHILD_CHECK(kq_watchdog::EnableHardwareWatchdog(missing.c_str(), 5) ==
                   -1);
    KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                                      "the deadlock watchdog is not enabled") ==
                   1);
    EnableWatchdog(60);
    struct Case {
      const char* device;
      int timeout;
      std::string line;
    };
    const Case cases[] = {
        {nullptr, 5, "invalid watchdog device (null) or timeout 5"},
        {"", 5, "invalid watchdog device  or timeout 5"},
        {"/x", 0, "invalid watchdog device /x or timeout 0"},
        {missing.c_str(), 5,
         "open " + missing + " failed: No such file or directory"},
    };
    for (const Case& c : cases) {
      kq_test::ClearLogs();
      KQ_CHILD_CHECK(kq_watchdog::EnableHardwareWatchdog(c.device, c.timeout) ==
                     -1);
      KQ_CHILD_CHECK(kq_test::Logs().size() == 1);
      KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, c.line) == 1);
    }

    FakeDevice device(dir);
    KQ_CHILD_CHECK(kq_watchdog::EnableHardwareWatchdog(device.Path(), 5) == 0);
    kq_test::ClearLogs();
    KQ_CHILD_CHECK(kq_watchdog::EnableHardwareWatchdog(device.Path(), 5) == -1);
    KQ_CHILD_CHECK(
        kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, "watchdog device " +
                                                   std::string(device.Path()) +
                                                   " already enabled") == 1);
    KQ_CHILD_CHECK(kq_watchdog::DisableHardwareWatchdog() == 0);
  });
}

TEST(HardwareWatchdog, ReaderGoneFailsTheFeedWithoutASignal) {
  ExpectChildPasses(kPeriodMs, [] {
    TempDir dir;
    FakeDevice device(dir);
    EnableWatchdog(60);
    KQ_CHILD_CHECK(kq_watchdog::EnableHardwareWatchdog(device.Path(), 1) == 0);
    KQ_CHILD_CHECK(!device.Collect(kWatchdogWait, nullptr, true).empty());
    device.CloseReader();
    const std::string line =
        std::string("feeding ") + device.Path() + " failed: Broken pipe";
    KQ_CHILD_CHECK(kq_test::WaitForLogText(line, kWatchdogWait));
    // Several more feeds fail (one per 50 ms); the run is one line.
    KQ_CHILD_CHECK(WaitForMoreChecks(6));
    KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, line) == 1);
    // The magic close fails the same way, on the caller's thread.
    KQ_CHILD_CHECK(kq_watchdog::DisableHardwareWatchdog() == -1);
    KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR,
                                      std::string("magic close of ") +
                                          device.Path() +
                                          " failed: Broken pipe") == 1);
    // The disposition is the application's, and no signal is left behind.
    struct sigaction action {};
    KQ_CHILD_CHECK(::sigaction(SIGPIPE, nullptr, &action) == 0);
    KQ_CHILD_CHECK(action.sa_handler == SIG_DFL);
    sigset_t pending;
    KQ_CHILD_CHECK(::sigpending(&pending) == 0);
    KQ_CHILD_CHECK(sigismember(&pending, SIGPIPE) == 0);
  });
}

TEST(HardwareWatchdog, DeviceThatTakesNoFirstByteIsRefusedAndClosed) {
  ExpectChildPasses(kPeriodMs, [] {
    TempDir dir;
    FakeDevice device(dir);
    EnableWatchdog(60);
    device.Fill();
    KQ_CHILD_CHECK(kq_watchdog::EnableHardwareWatchdog(device.Path(), 5) == -1);
    const std::string line = std::string("feeding ") + device.Path() +
                             " failed: Resource temporarily unavailable";
    KQ_CHILD_CHECK(CountLogsStartingWith(KQ_LOG_LEVEL_ERROR, "feeding ") == 1);
    KQ_CHILD_CHECK(kq_test::CountLogs(KQ_LOG_LEVEL_ERROR, line) == 1);
    // Closed, not kept: once there is room the same device is taken again.
    bool closed = false;
    const std::string drained = device.Collect(500ms, &closed);
    KQ_CHILD_CHECK(drained.find_first_not_of('x') == std::string::npos);
    KQ_CHILD_CHECK(closed);
    // The FIFO lost its last writer; a new open finds the reader again.
    KQ_CHILD_CHECK(kq_watchdog::EnableHardwareWatchdog(device.Path(), 5) == 0);
    KQ_CHILD_CHECK(device.Collect(kWatchdogWait, nullptr, true) ==
                   std::string(1, '\0'));
    KQ_CHILD_CHECK(kq_watchdog::DisableHardwareWatchdog() == 0);
  });
}

TEST(LoopStats, FiguresFollowAJobThatBlocksTheLoop) {
  ExpectChildPasses(kPeriodMs, [] {
    auto unwatched = std::make_shared<TestExecutor>("unwatched");
    EnableWatchdog(60);
    auto watched = MakeRunning("watched", nullptr);
    const kq_executor_stats none = kq_watchdog::GetStats(*unwatched);
    KQ_CHILD_CHECK(!none.watched && none.pings_answered == 0 &&
                   none.max_round_trip_us == 0);

    KQ_CHILD_CHECK(WaitUntil(
        [&] { return kq_watchdog::GetStats(*watched).pings_answered >= 3; }));
    const kq_executor_stats calm = kq_watchdog::GetStats(*watched);
    KQ_CHILD_CHECK(calm.watched);
    KQ_CHILD_CHECK(calm.last_round_trip_us <= calm.max_round_trip_us);

    // Blocks the loop for 600 ms; pings queue up behind the job.
    constexpr auto kBlock = 600ms;
    Notification started;
    watched->Invoke(
        [&started, kBlock](const kq::osal::kq_mq_msg&) {
          started.Notify();
          std::this_thread::sleep_for(kBlock);
          return 0;
        },
        kq::osal::kq_mq_msg{});
    KQ_CHILD_CHECK(started.WaitFor(kWatchdogWait));
    const kq_executor_stats at_start = kq_watchdog::GetStats(*watched);
    std::this_thread::sleep_for(400ms);
    const kq_executor_stats blocked = kq_watchdog::GetStats(*watched);
    KQ_CHILD_CHECK(blocked.since_last_answer_us >= 300000);
    // At most the acknowledgement that was on its way when the job began.
    KQ_CHILD_CHECK(blocked.pings_answered <= at_start.pings_answered + 1);

    KQ_CHILD_CHECK(WaitUntil([&] {
      return kq_watchdog::GetStats(*watched).pings_answered >=
             blocked.pings_answered + 3;
    }));
    const kq_executor_stats after = kq_watchdog::GetStats(*watched);
    // The first ping posted after the job started waited most of it.
    KQ_CHILD_CHECK(after.max_round_trip_us >= 500000);
    KQ_CHILD_CHECK(after.max_round_trip_us < 10000000);
    KQ_CHILD_CHECK(after.last_round_trip_us < after.max_round_trip_us);
    KQ_CHILD_CHECK(after.since_last_answer_us < blocked.since_last_answer_us);
    Stop(*watched);
    unwatched->Quit();
  });
}

}  // namespace
