// SPDX-License-Identifier: MIT
// What a loop runs, in words (see running.h): the text of the watchdog's
// report, the running-job query and the slow-job line.
#include "foundation/running.h"

#include <cxxabi.h>
#include <dlfcn.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <typeinfo>

namespace kq {
namespace osal {
namespace {

// "sensor.cpp:42 (ReadSensor)", or "sensor.cpp:42" without a function.
void AppendSite(std::string& text, const void* file, const char* function,
                uint32_t line) {
  text += file != nullptr ? static_cast<const char*>(file) : "?";
  char number[16];
  std::snprintf(number, sizeof number, ":%" PRIu32, line);
  text += number;
  if (function != nullptr && *function != '\0') {
    text += " (";
    text += function;
    text += ')';
  }
}

// The function at @p code: "Name (libapp.so+0x1a2b)", its module and offset
// without a name where the module exports none.
void AppendCode(std::string& text, const void* code) {
  // dladdr() fails when the address lies in no loaded module; the raw pointer is then all that can
  // be printed, and a null code ends there too.
  Dl_info info{};
  // dladdr() takes a data pointer: a function's address converts to one on
  // every platform this library supports.
  if (code == nullptr || dladdr(code, &info) == 0) {
    char address[32];
    std::snprintf(address, sizeof address, "%p", code);
    text += address;
    return;
  }
  if (info.dli_sname != nullptr) {
    int status = -1;
    char* const demangled =
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    // Demangling fails for a plain C name, which is then printed as it stands. The text takes a
    // copy, so the buffer that __cxa_demangle() allocated can be freed right after; free() accepts
    // the null of a failed call.
    text += status == 0 && demangled != nullptr ? demangled : info.dli_sname;
    std::free(demangled);
    text += " (";
  }
  const char* module = info.dli_fname != nullptr ? info.dli_fname : "?";
  if (const char* slash = std::strrchr(module, '/')) module = slash + 1;
  // The offset counts from the module's load address, so it stays the same when the module is
  // loaded elsewhere: code at 0x7f0000001a2b in a module based at 0x7f0000000000 gives "+0x1a2b".
  char offset[48];
  std::snprintf(
      offset, sizeof offset, "+0x%" PRIxPTR,
      static_cast<uintptr_t>(static_cast<const char*>(code) -
                             static_cast<const char*>(info.dli_fbase)));
  text += module;
  text += offset;
  // Closes the parenthesis that was opened only after a name.
  if (info.dli_sname != nullptr) text += ')';
}

void AppendType(std::string& text, const void* type) {
  const char* name = static_cast<const std::type_info*>(type)->name();
  int status = -1;
  char* const demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  text += status == 0 && demangled != nullptr ? demangled : name;
  std::free(demangled);
}

const char* ModeName(uint32_t mode) {
  switch (mode) {
    case 0:
      return "one shot";
    case 1:
      return "repeat";
    case 2:
      return "fixed rate";
    // A snapshot carries the mode in two bits, so a 3 can arrive here as well.
    default:
      return "?";
  }
}

}  // namespace

std::string Describe(const kq_running_snapshot& s) {
  std::string text;
  switch (s.kind) {
    case kq_origin::kSite:
      text = "a job posted at ";
      AppendSite(text, s.what, s.function, s.line);
      break;
    case kq_origin::kFunction:
      text = "a job calling ";
      AppendCode(text, s.what);
      break;
    case kq_origin::kType:
      text = "a job calling ";
      AppendType(text, s.what);
      break;
    case kq_origin::kLibrary:
    case kRunningWatch:
      text = s.what != nullptr ? static_cast<const char*>(s.what) : "a job";
      // Only a watch shows its number. Publish() does not store detail_, so for a kLibrary job the
      // field may still hold the value of an earlier timer or watch.
      if (s.kind == kRunningWatch && s.detail != 0) {
        char number[16];
        std::snprintf(number, sizeof number, " %" PRIu32, s.detail);
        text += number;
      }
      break;
    case kRunningTimer: {
      char head[96];
      // The id travels as a pointer but is a number to the reader, hence the cast. The longest
      // text, with a 20-digit id and a 10-digit interval, stays well below 96 characters.
      std::snprintf(
          head, sizeof head, "timer %" PRIuPTR " (%" PRIu32 " ms, %s)",
          reinterpret_cast<uintptr_t>(s.subject), s.detail, ModeName(s.mode));
      text = head;
      if (s.what != nullptr) {
        text += " started at ";
        AppendSite(text, s.what, s.function, s.line);
      }
      break;
    }
    case kRunningSignal: {
      char head[48];
      std::snprintf(head, sizeof head, "the report of signal %" PRIu32,
                    s.detail);
      text = head;
      break;
    }
    default:
      // A seq of 0 means that no start was published; any other value with a kind not listed above
      // is a job of unknown origin.
      text = s.seq == 0 ? "nothing yet" : "a job";
      break;
  }
  return text;
}

std::string Describe(const kq_origin& origin) {
  kq_running_snapshot s;
  // Any value but 0 will do: it makes an origin of unknown kind read "a job" instead of "nothing
  // yet".
  s.seq = 1;
  s.kind = origin.kind;
  s.what = origin.what;
  s.function = origin.function;
  s.line = origin.line;
  return Describe(s);
}

}  // namespace osal
}  // namespace kq
