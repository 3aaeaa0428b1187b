// SPDX-License-Identifier: MIT
// Timers: started on the executor's own thread (here from OnThreadInit),
// delivered to OnTimer() on that thread; a repeating timer re-arms after
// each notification until it is stopped.
#include <cstdio>
#include <memory>

#include "kq_osal/executor.h"

using namespace kq::osal;

class Clock : public kq_executor {
 public:
  Clock() : kq_executor("clock", false) {}

 protected:
  bool OnThreadInit() override {
    tick_ = StartTimer(nullptr, 100, /*repeat=*/true);
    StartTimer(const_cast<char*>("one-shot"), 250, /*repeat=*/false);
    return tick_ != nullptr;
  }

  void OnTimer(const void* id, void* param) override {
    if (id == tick_) {
      std::printf("tick %d\n", ++ticks_);
      if (ticks_ == 5) {
        StopTimer(tick_);  // any thread may stop; it takes effect on the loop
        Quit();
      }
    } else {
      std::printf("%s timer fired\n", static_cast<const char*>(param));
    }
  }

 private:
  const void* tick_ = nullptr;  // executor thread only
  int ticks_ = 0;
};

int main() {
  auto clock = std::make_shared<Clock>();
  clock->Run();
  clock->Join();  // Quit() comes from the fifth tick
  return 0;
}
