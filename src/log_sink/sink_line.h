// SPDX-License-Identifier: MIT
// The line formatting that both log sinks share (each sink is a library of
// its own and compiles this header in): a prefix that the sink writes, then
// the caller's printf-style message.
#ifndef KQ_OSAL_SRC_LOG_SINK_SINK_LINE_H
#define KQ_OSAL_SRC_LOG_SINK_SINK_LINE_H

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kq_log_sink {

/// One log line, built on the calling thread and used there only.
///
/// The sink writes its prefix into prefix_buffer() (at most
/// prefix_capacity() bytes, as snprintf() would) and then calls Format()
/// once, with the length snprintf() returned. The text lives in a stack
/// buffer, or on the heap when it is too long for it; when that allocation
/// fails the text is cut to what the stack buffer holds. Nothing throws.
/// text() is NUL-terminated, so a sink may overwrite text()[length()] with a
/// newline and write length() + 1 bytes.
class SinkLine {
 public:
  SinkLine() = default;
  SinkLine(const SinkLine&) = delete;
  SinkLine& operator=(const SinkLine&) = delete;
  ~SinkLine() {
    if (text_ != stack_) std::free(text_);
  }

  char* prefix_buffer() { return stack_; }
  static constexpr std::size_t prefix_capacity() { return kStackSize; }

  /// Appends the message of @p fmt (null: empty) and @p args after the
  /// @p prefix characters already written; a negative @p prefix (a failed
  /// snprintf()) counts as none, one beyond the buffer as a cut prefix.
  /// (The attribute counts the implicit this as argument 1.)
  __attribute__((format(printf, 3, 0))) void Format(int prefix, const char* fmt,
                                                    va_list args) {
    std::size_t kept = prefix < 0 ? 0 : static_cast<std::size_t>(prefix);
    if (kept >= kStackSize) kept = kStackSize - 1;
    if (fmt == nullptr) fmt = "";
    va_list again;
    va_copy(again, args);
    const std::size_t room = kStackSize - kept;
    int body = std::vsnprintf(stack_ + kept, room, fmt, args);
    if (body < 0) body = 0;
    length_ = kept + static_cast<std::size_t>(body);
    if (static_cast<std::size_t>(body) >= room) {
      // Too long for the stack buffer: try the heap, else keep the cut text.
      char* heap = static_cast<char*>(std::malloc(length_ + 1));
      if (heap != nullptr) {
        std::memcpy(heap, stack_, kept);
        std::vsnprintf(heap + kept, static_cast<std::size_t>(body) + 1, fmt,
                       again);
        text_ = heap;
      } else {
        length_ = kStackSize - 1;
      }
    }
    va_end(again);
  }

  char* text() { return text_; }
  std::size_t length() const { return length_; }

 private:
  static constexpr std::size_t kStackSize = 1024;
  char stack_[kStackSize];
  char* text_ = stack_;  // stack_ or a heap copy that the destructor frees
  std::size_t length_ = 0;
};

}  // namespace kq_log_sink

#endif  // KQ_OSAL_SRC_LOG_SINK_SINK_LINE_H
