// SPDX-License-Identifier: MIT
#include "soak_feeds.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kq_soak {

namespace {

// The service manager's interval: a feed every 500 ms.
const char kWatchdogUsec[] = "1000000";
// A gap between two feeds longer than this, while every executor answers,
// is a finding (the feeds are due every 500 ms).
constexpr milliseconds kLongestHealthyGap{5000};
// Bytes the device may still get after the silent status was read: the
// reader takes the socket and the FIFO one after the other.
constexpr milliseconds kVerdictSlack{1000};

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

// Lives in two threads: the caller runs Start(), the waits, Stop() and Summary(), while
// ReaderLoop() alone feeds OnDatagram() and OnDeviceBytes(). The predicate is called on the reader
// thread with mutex_ held, so it must not call back into a method that takes that lock.
FakeWatchdogs::FakeWatchdogs(
    std::function<bool(const std::string&)> expected_silent)
    : expected_silent_(std::move(expected_silent)) {}

FakeWatchdogs::~FakeWatchdogs() {
  // The reader polls both descriptors, so it has to be joined before they are closed.
  Stop();
  if (socket_fd_ >= 0) ::close(socket_fd_);
  if (device_fd_ >= 0) ::close(device_fd_);
  if (!socket_path_.empty()) ::unlink(socket_path_.c_str());
  if (!device_path_.empty()) ::unlink(device_path_.c_str());
}

void FakeWatchdogs::Start() {
  const Config& config = Settings();
  socket_path_ = config.temp_dir + "/notify";
  device_path_ = config.temp_dir + "/watchdog";
  socket_fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path that fills sun_path is refused too, because the copy below adds no terminator and
  // relies on at least one zero byte of the cleared address staying behind it. A return from here
  // or from the failures below leaves reader_ unstarted, which Stop() allows for.
  if (socket_fd_ < 0 || socket_path_.size() >= sizeof addr.sun_path) {
    Finding("setup", "cannot make the service manager's socket");
    return;
  }
  std::memcpy(addr.sun_path, socket_path_.c_str(), socket_path_.size());
  if (::bind(socket_fd_, reinterpret_cast<const sockaddr*>(&addr),
             sizeof addr) != 0) {
    Finding("setup", "bind " + socket_path_ + ": " + std::strerror(errno));
    return;
  }
  // The reader first, so that the library's non-blocking open finds one.
  if (::mkfifo(device_path_.c_str(), 0600) != 0 ||
      (device_fd_ = ::open(device_path_.c_str(),
                           O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0) {
    Finding("setup", "FIFO " + device_path_ + ": " + std::strerror(errno));
    return;
  }
  ::setenv("NOTIFY_SOCKET", socket_path_.c_str(), 1);
  ::setenv("WATCHDOG_USEC", kWatchdogUsec, 1);
  ::setenv("WATCHDOG_PID", std::to_string(::getpid()).c_str(), 1);
  // The stamps are written without mutex_, which holds only because the reader thread does not
  // exist yet. Starting them at now makes the first service gap count from here and not from the
  // clock's epoch.
  const Clock::time_point now = Clock::now();
  last_service_feed_ = last_device_feed_ = healthy_since_ = now;
  reader_ = std::thread([this] { ReaderLoop(); });
}

// The poll timeout bounds how long stop_ can go unseen: with both inputs idle, Stop() waits about
// 100 ms at most for the join.
void FakeWatchdogs::ReaderLoop() {
  while (!stop_.load()) {
    pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {device_fd_, POLLIN, 0}};
    // Once the device has reached its end, the FIFO is left out of the poll, since its lasting
    // hang-up would make every poll() return at once. Only this thread writes device_eof_, so it
    // may read it here without the lock.
    const nfds_t count = device_eof_ ? 1 : 2;
    const int ready = ::poll(fds, count, 100);
    if (ready < 0 && errno != EINTR) {
      Finding("feeds.reader", std::string("poll: ") + std::strerror(errno));
      return;
    }
    // A timeout and an interrupted poll() both go back to the test of stop_.
    if (ready <= 0) continue;
    const Clock::time_point now = Clock::now();
    if ((fds[0].revents & POLLIN) != 0) {
      char buf[512];
      // One datagram is taken per round; others still queued make the next poll() return
      // immediately.
      const ssize_t n = ::recv(socket_fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) OnDatagram(std::string(buf, static_cast<size_t>(n)), now);
    }
    // A FIFO without a writer can report POLLHUP without POLLIN, so both are accepted and read()
    // tells them apart: bytes, 0 for no writer, or -1, which is passed over.
    if (count == 2 && (fds[1].revents & (POLLIN | POLLHUP)) != 0) {
      char buf[256];
      const ssize_t n = ::read(device_fd_, buf, sizeof buf);
      if (n > 0) {
        OnDeviceBytes(buf, static_cast<size_t>(n), now);
      } else if (n == 0) {
        // No writer. Before the library opened the FIFO, or after it closed
        // it: only the second counts, after the magic close.
        std::lock_guard<std::mutex> lock(mutex_);
        if (magic_close_) {
          device_eof_ = true;
        } else if (device_feeds_ > 0) {
          Finding("feeds.device",
                  "the device was closed without the magic close");
          device_eof_ = true;
        }
      }
      if (n == 0 && !device_eof_) {
        // Nobody has opened the FIFO for writing yet: poll() reports the
        // hang-up at once, so wait a little before looking again.
        ::usleep(20000);
      }
    }
  }
}

// Steps a two-state machine in order of arrival: a silent status clears healthy_, the answering
// status sets it, and feeds are judged by the state they meet. Finding() is called with mutex_
// held here and in OnDeviceBytes().
void FakeWatchdogs::OnDatagram(const std::string& text, Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (text == "WATCHDOG=1") {
    ++service_feeds_;
    if (!healthy_) {
      Finding("feeds.service",
              "WATCHDOG=1 while an executor was declared silent");
    } else if (now - last_service_feed_ >
               Settings().Bound(kLongestHealthyGap)) {
      Finding("feeds.gap",
              "no WATCHDOG=1 for " +
                  std::to_string(Seconds(now - last_service_feed_)) +
                  " s while every executor answered");
    }
    if (healthy_) {
      max_service_gap_s_ =
          std::max(max_service_gap_s_, Seconds(now - last_service_feed_));
    }
    last_service_feed_ = now;
    return;
  }
  static const char kSilent[] = "STATUS=";
  static const char kNotAnswering[] = ") not answering for ";
  const std::size_t at = text.find(kNotAnswering);
  // The rfind() from 0 is a prefix test. In "STATUS=hub (12) not answering for 3 s" the marker is
  // found at 14, the " (" before it at 10, and substr(7, 3) gives "hub". Searching backwards from
  // the marker keeps a name whole that itself holds " (".
  if (text.rfind(kSilent, 0) == 0 && at != std::string::npos) {
    ++silent_statuses_;
    const std::size_t paren = text.rfind(" (", at);
    const std::string name =
        paren == std::string::npos ? "" : text.substr(7, paren - 7);
    if (!expected_silent_(name)) {
      Finding("feeds.silent-unexpected", text);
    }
    if (!healthy_) Finding("feeds.service", "a second silent status: " + text);
    healthy_ = false;
    // Starts the slack that OnDeviceBytes() grants to bytes already on their way.
    silent_since_ = now;
    return;
  }
  if (text == "STATUS=every executor answering") {
    ++answering_statuses_;
    if (healthy_) Finding("feeds.service", "answering status while healthy");
    healthy_ = true;
    healthy_since_ = now;
    // Both stamps move up to now, so the silent stretch, when no feed was due, is not measured as
    // a gap by the next feed.
    last_service_feed_ = last_device_feed_ = now;
    return;
  }
  // Whatever is neither a feed nor one of the two statuses is counted by its exact text, for
  // WaitForDatagram() and Summary().
  ++other_datagrams_[text];
}

// Each byte other than 'V' is one feed, and all bytes of one read share the same time. Two zero
// bytes and a 'V' read together count as two feeds, the second with a gap of 0, and then the magic
// close.
void FakeWatchdogs::OnDeviceBytes(const char* data, std::size_t n,
                                  Clock::time_point now) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < n; ++i) {
    if (data[i] == 'V') {
      magic_close_ = true;
      continue;
    }
    if (magic_close_) {
      Finding("feeds.device", "a feed after the magic close");
    }
    ++device_feeds_;
    // With the silent status read at 10.0 s, a byte at 10.8 s passes and one at 11.2 s is a
    // finding.
    if (!healthy_ && now - silent_since_ > kVerdictSlack) {
      Finding("feeds.device", "a feed while an executor was declared silent");
    }
    if (healthy_) {
      const Clock::duration gap = now - last_device_feed_;
      // The count was raised above, so it is 1 for the very first feed. That one is not judged, as
      // the time before it includes the wait for the library to open the device.
      if (device_feeds_ > 1 && gap > Settings().Bound(kLongestHealthyGap)) {
        Finding("feeds.gap", "no device feed for " +
                                 std::to_string(Seconds(gap)) +
                                 " s while every executor answered");
      }
      if (device_feeds_ > 1) {
        max_device_gap_s_ = std::max(max_device_gap_s_, Seconds(gap));
      }
    }
    last_device_feed_ = now;
  }
}

bool FakeWatchdogs::WaitForFeedsAfter(Clock::time_point since,
                                      milliseconds bound) {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // The counts are tested as well because Start() sets both stamps before any feed has come.
        return healthy_ && last_service_feed_ > since &&
               last_device_feed_ > since && service_feeds_ > 0 &&
               device_feeds_ > 0;
      },
      bound);
}

bool FakeWatchdogs::WaitForDatagram(const std::string& text,
                                    milliseconds bound) {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // Entries are never erased, so a datagram that came before the call also satisfies the
        // wait. Feeds and the two executor statuses are not kept in this map and cannot be waited
        // for here.
        return other_datagrams_.count(text) != 0;
      },
      bound);
}

bool FakeWatchdogs::WaitForMagicClose(milliseconds bound) {
  return WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        // A close without the 'V' sets device_eof_ alone, and the FIFO is not read after that, so
        // the condition then stays false.
        return magic_close_ && device_eof_;
      },
      bound);
}

void FakeWatchdogs::Stop() {
  stop_.store(true);
  // The joinable() test permits a second call, such as the destructor's after an explicit Stop(),
  // and a call when Start() gave up early.
  if (reader_.joinable()) reader_.join();
}

std::string FakeWatchdogs::Summary() const {
  std::lock_guard<std::mutex> lock(mutex_);
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "service: %llu WATCHDOG=1 (longest gap while healthy %.2f s), "
                "%llu silent and %llu answering statuses; device: %llu feeds "
                "(longest gap %.2f s), magic close %s",
                static_cast<unsigned long long>(service_feeds_),
                max_service_gap_s_,
                static_cast<unsigned long long>(silent_statuses_),
                static_cast<unsigned long long>(answering_statuses_),
                static_cast<unsigned long long>(device_feeds_),
                max_device_gap_s_, magic_close_ ? "seen" : "not seen");
  std::string out = buf;
  // These are added to the string and not to buf, so their number and length are not bound by its
  // 512 bytes.
  for (const auto& other : other_datagrams_) {
    out += "; " + other.first + " x" + std::to_string(other.second);
  }
  return out;
}

}  // namespace kq_soak
