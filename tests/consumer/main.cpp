// SPDX-License-Identifier: MIT
// Uses the installed library: an executor, Invoke(), Quit() and Join().
// Built with -DOWN_SINK it defines its own x_log_entry instead of linking
// kq_log.
#include <kq_log/kq_log.h>
#include <kq_osal/kq_osal.h>

#include <cstdarg>
#include <cstdio>
#include <memory>

#ifdef OWN_SINK
static int g_lines = 0;
extern "C" void x_log_entry(KQ_LOG_SEVERITY_LEVEL level, const char* func,
                            int line, const char* fmt, ...) {
  std::printf("own sink %d %s:%d ", static_cast<int>(level), func, line);
  va_list args;
  va_start(args, fmt);
  std::vprintf(fmt, args);
  va_end(args);
  std::printf("\n");
  ++g_lines;
}
#endif

class Worker : public kq::osal::kq_executor {
 public:
  Worker() : kq_executor("consumer", false) {}

 protected:
  bool OnThreadInit() override { return true; }
  void OnTimer(const void*, void*) override {}
};

int main() {
  auto worker = std::make_shared<Worker>();
  worker->Run();
  int seen = 0;
  worker->Invoke(
      [&seen](const kq::osal::kq_mq_msg& m) {
        seen = static_cast<int>(m.param1);
        return 0;
      },
      kq::osal::kq_mq_msg{0, 42, 0});
  worker->Quit();
  worker->Join();
  std::printf("consumer saw %d\n", seen);
#ifdef OWN_SINK
  if (g_lines < 2) return 2;  // the start and end lines reached our sink
#endif
  return seen == 42 ? 0 : 1;
}
