// SPDX-License-Identifier: MIT
#include "soak_log.h"

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "kq_log/kq_log.h"
#include "soak_common.h"

namespace kq_soak {

// The extern declaration in the header gives this constant external linkage; a const at namespace
// scope would otherwise be local to its source file. SortError() matches the text exactly.
const char kDeliberateThrow[] = "soak: thrown on purpose";

namespace {

// Lives until the process ends: the library may log from its daemon thread
// and from static destructors after main() has returned.
struct LogBook {
  // Guards the three tallies below; SortError() expects its caller to hold it.
  std::mutex mutex;
  std::unordered_map<std::string, NamedLines> named;
  std::map<std::string, uint64_t> by_message;
  PlainLines plain;
};

LogBook& Book() {
  // Made on first use, which the language guards against two threads racing, and never deleted, so
  // no static destructor can take it away from a late log line.
  static LogBook* book = new LogBook;
  return *book;
}

// Atomic because x_log_entry() reads it before it takes the book's lock.
std::atomic<bool> g_echo{false};

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool EndsWith(const std::string& s, const char* suffix) {
  const std::size_t n = std::strlen(suffix);
  // The size test comes first, as the subtraction would wrap around for a text shorter than the
  // suffix.
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The message with every run of digits folded to one N, so that lines that
// differ only by ids, counts and names with numbers are one message.
std::string Fold(const std::string& text) {
  // "timerId 4711 not found" becomes "timerId N not found", and "job12-3" becomes "jobN-N".
  std::string out;
  out.reserve(text.size());
  bool digits = false;
  for (const char c : text) {
    // isdigit() is undefined for negative values, which a plain char can hold for bytes above 127.
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
      if (!digits) out.push_back('N');
      digits = true;
    } else {
      out.push_back(c);
      digits = false;
    }
  }
  return out;
}

// "<name> (<tid>) <rest>": the name before the last " (" that precedes
// @p marker.
std::string NameBefore(const std::string& text, const char* marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string::npos) return "";
  // Searching backwards from the marker skips any " (" inside the name: "a (b) (77) DEAD LOCK
  // ABORT" gives "a (b)".
  const std::size_t paren = text.rfind(" (", at);
  return paren == std::string::npos ? "" : text.substr(0, paren);
}

// Sorts one level 300 line; false when it is of no kind the soak provokes.
bool SortError(LogBook& book, const std::string& text) {
  static const char kUnrun[] = " queued jobs unrun";
  if (EndsWith(text, kUnrun)) {
    // " destroyed " is 11 characters long. In "hub3 destroyed 12 queued jobs unrun" it is found at
    // 4, so the count starts at 15 and its length is 35 - 4 - 11 - 18 = 2, giving "12". The last
    // match is used, so a name may contain the word.
    const std::size_t cut = text.rfind(" destroyed ");
    if (cut == std::string::npos) return false;
    const std::string n =
        text.substr(cut + 11, text.size() - cut - 11 - std::strlen(kUnrun));
    NamedLines& lines = book.named[text.substr(0, cut)];
    ++lines.unrun_lines;
    lines.unrun_jobs += std::strtoull(n.c_str(), nullptr, 10);
    return true;
  }
  static const char kStopped[] = " has stopped";
  if (EndsWith(text, kStopped)) {
    const std::size_t end = text.size() - std::strlen(kStopped);
    for (const char* prefix :
         {"Post refused: ", "Call refused: ", "Submit refused: "}) {
      if (!StartsWith(text, prefix)) continue;
      const std::size_t start = std::strlen(prefix);
      NamedLines& lines = book.named[text.substr(start, end - start)];
      // The first letters of the three prefixes differ, so one character picks the counter.
      if (prefix[0] == 'P') ++lines.post_refused;
      if (prefix[0] == 'C') ++lines.call_refused;
      if (prefix[0] == 'S') ++lines.submit_stopped;
      return true;
    }
    // A line with this ending but none of the three beginnings is not provoked, and the caller
    // reports it.
    return false;
  }
  if (StartsWith(text, "Submit refused: the queue of ")) {
    const std::size_t start = std::strlen("Submit refused: the queue of ");
    const std::size_t end = text.find(" is full (", start);
    if (end == std::string::npos) return false;
    ++book.named[text.substr(start, end - start)].queue_full;
    return true;
  }
  if (StartsWith(text, "timerId ") && EndsWith(text, " not found")) {
    ++book.plain.timer_not_found;
    return true;
  }
  if (text.find(") DEAD LOCK ABORT ==> ") != std::string::npos) {
    ++book.named[NameBefore(text, ") DEAD LOCK ABORT")].deadlock;
    return true;
  }
  // The second lines of a stuck worker's and a silent executor's reports,
  // which name what runs.
  if (text.find(") is running a task submitted at ") != std::string::npos) {
    ++book.plain.stuck_running;
    return true;
  }
  if (text.find(") is running ") != std::string::npos && EndsWith(text, " s")) {
    ++book.named[NameBefore(text, ") is running ")].running;
    return true;
  }
  if (text.find(" task running for ") != std::string::npos &&
      text.find(" ms ==> ") != std::string::npos) {
    ++book.plain.stuck_reports;
    return true;
  }
  if (text.find(" does not take WDIOC_SETTIMEOUT (") != std::string::npos) {
    ++book.plain.no_settimeout;
    return true;
  }
  // Compared as a whole, so an exception with any other text falls through and becomes a finding.
  if (text == std::string("thread exception ") + kDeliberateThrow) {
    ++book.plain.thrown_on_purpose;
    return true;
  }
  if (StartsWith(text, "Process ") &&
      text.find(" not started: ") != std::string::npos) {
    ++book.plain.not_started;
    return true;
  }
  return false;
}

}  // namespace

// Copies and erases under one lock, so a line logged meanwhile is either in the result or starts a
// fresh entry for the name; none is lost or returned twice.
NamedLines TakeNamedLines(const std::string& name) {
  LogBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  const auto it = book.named.find(name);
  if (it == book.named.end()) return NamedLines{};
  const NamedLines lines = it->second;
  book.named.erase(it);
  return lines;
}

NamedLines PeekNamedLines(const std::string& name) {
  LogBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  // Uses find() because operator[] would add an empty entry for each name asked about.
  const auto it = book.named.find(name);
  return it == book.named.end() ? NamedLines{} : it->second;
}

PlainLines GetPlainLines() {
  LogBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  return book.plain;
}

std::map<std::string, uint64_t> LinesByMessage() {
  LogBook& book = Book();
  std::lock_guard<std::mutex> lock(book.mutex);
  return book.by_message;
}

void SetLogEcho(bool echo) { g_echo.store(echo); }

}  // namespace kq_soak

// Can run on any thread that logs. It formats into its own buffer without a lock, sorts and counts
// under the book's lock, and carries only a flag out to the finding.
extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...) {
  using namespace kq_soak;
  char buf[1024];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  // vsnprintf() returns the length the whole line would have had, so it is clamped to what buf
  // holds: 1500 gives 1023 characters, and a negative result, an error, gives an empty text.
  const std::string text(buf, n < 0 ? 0
                              : static_cast<std::size_t>(n) < sizeof buf
                                  ? static_cast<std::size_t>(n)
                                  : sizeof buf - 1);
  const char* const name = func != nullptr ? func : "?";
  if (g_echo.load()) {
    std::fprintf(stderr, "[%.3f] %d %s:%d %s\n", Elapsed(),
                 static_cast<int>(level), name, line, text.c_str());
  }
  bool unexpected = false;
  {
    LogBook& book = Book();
    std::lock_guard<std::mutex> lock(book.mutex);
    // The key leaves out the source line, so equal messages from two places in one function share
    // a count.
    ++book.by_message[std::to_string(static_cast<int>(level)) + " " + name +
                      ": " + Fold(text)];
    if (level == KQ_LOG_LEVEL_ERROR) {
      ++book.plain.level300;
      if (!SortError(book, text)) {
        ++book.plain.unexpected;
        unexpected = true;
      }
    } else if (level == KQ_LOG_LEVEL_NOTICE) {
      ++book.plain.level400;
      if (text.find(" occurred and processed by user") != std::string::npos) {
        ++book.plain.signal_reports;
      }
    } else {
      // A line of any other level is a finding whatever it says, but enters none of the plain
      // counters.
      unexpected = true;
    }
  }
  // Outside the book's lock: a finding prints and takes its own lock.
  if (unexpected) {
    // Takes the unfolded text and the source line, so the finding shows the ids and counts that
    // the by_message key has lost.
    Finding("log.unexpected", std::to_string(static_cast<int>(level)) + " " +
                                  name + ":" + std::to_string(line) + " " +
                                  text);
  }
}
