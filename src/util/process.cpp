// SPDX-License-Identifier: MIT
#include "kq_osal/process.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <utility>

#include "foundation/log_macros.h"

namespace kq {
namespace proc {

namespace {

// fgets() pieces: at most 1023 bytes plus the terminating zero.
constexpr int kPieceSize = 1024;

// Owns the read end of a popen() pipe. Closing waits for the command, so the
// command is reaped on every way out, an exception while reading included.
class Pipe {
 public:
  explicit Pipe(const char* command) : file_(popen(command, "r")) {}
  ~Pipe() {
    if (file_ != nullptr) pclose(file_);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool started() const { return file_ != nullptr; }
  // Next piece into @p buf; false at the end of the output.
  bool Read(char* buf) { return fgets(buf, kPieceSize, file_) != nullptr; }

 private:
  FILE* file_;
};

}  // namespace

int ExecProc(const char* command) { return system(command); }

int ExecProc(const char* command, std::string& output) {
  output.clear();
  if (command == nullptr) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  bool started = false;
  try {
    // Collected in a plain string rather than a string stream: a stream
    // would turn a failed allocation into its bad bit and hand out a silently
    // cut text.
    std::string text;
    {
      Pipe pipe(command);
      if (!pipe.started()) {
        KQ_LOG_ERROR("popen failed, errno %d", errno);
        return -1;
      }
      started = true;
      char piece[kPieceSize];
      while (pipe.Read(piece)) {
        text.append(piece).push_back('\n');
      }
    }  // the command has exited before its output is handed out
    output = std::move(text);
    return 0;
  } catch (const std::exception& e) {
    output.clear();
    KQ_LOG_ERROR("exception %s", e.what());
    return started ? 0 : -1;
  }
}

int ExecProc(const char* command, std::vector<std::string>& lines) {
  lines.clear();
  if (command == nullptr) {
    KQ_LOG_ERROR("Invalid param");
    return -1;
  }
  bool started = false;
  try {
    Pipe pipe(command);
    if (!pipe.started()) {
      KQ_LOG_ERROR("popen failed, errno %d", errno);
      return -1;
    }
    started = true;
    char piece[kPieceSize];
    while (pipe.Read(piece)) lines.push_back(std::string(piece));
    return 0;
  } catch (const std::exception& e) {
    // The pipe was closed, and the command waited for, on the way here.
    KQ_LOG_ERROR("exception %s", e.what());
    return started ? 0 : -1;
  }
}

}  // namespace proc
}  // namespace kq
