// End-to-end demo: a sensor thread hands readings to a processing executor
// with Invoke(); the processor forwards averages to a reporting executor.
// Runs for a few seconds and ends by itself.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "kq_osal/kq_osal.h"

using namespace kq::osal;

namespace {

class Worker : public kq_executor {
 public:
  explicit Worker(const char* name) : kq_executor(name, false) {}

 protected:
  bool OnThreadInit() override {
    std::printf("[%s] thread %d up\n", GetName(), get_current_thread_id());
    return true;
  }
  void OnThreadExit() override { std::printf("[%s] thread down\n", GetName()); }
  void OnTimer(const void*, void*) override {}
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: %s [--seconds N]\n", argv[0]);
      return 0;
    }
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }

  auto processor = std::make_shared<Worker>("processor");
  auto reporter = std::make_shared<Worker>("reporter");
  processor->Run();
  reporter->Run();

  uint64_t sum = 0;
  uint32_t count = 0;
  const uint64_t end = get_tickcount64() + static_cast<uint64_t>(seconds) * 1000;
  for (uint32_t reading = 0; get_tickcount64() < end; ++reading) {
    processor->Invoke(
        [&, reporter](const kq_mq_msg& msg) {
          sum += msg.param1;
          if (++count % 10 == 0) {
            const kq_mq_msg avg{1, static_cast<uint32_t>(sum / count), count};
            reporter->Invoke(
                [](const kq_mq_msg& m) {
                  std::printf("[reporter] average %u after %u readings\n", m.param1, m.param2);
                  return 0;
                },
                avg);
          }
          return 0;
        },
        kq_mq_msg{0, reading % 100, 0});
    sleep_ms(20);
  }

  processor->Quit();
  processor->Join();
  reporter->Quit();
  reporter->Join();
  std::printf("demo finished: %u readings\n", count);
  return 0;
}
