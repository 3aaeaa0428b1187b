// SPDX-License-Identifier: MIT
// The smallest executor: a named thread with its own event loop, fed from
// main() with Invoke(), then quit and joined.
#include <cstdio>
#include <memory>

#include "kq_osal/executor.h"

using kq::osal::kq_executor;
using kq::osal::kq_mq_msg;

class Greeter : public kq_executor {
 public:
  Greeter() : kq_executor("greeter", /*blocking=*/false) {}

 protected:
  bool OnThreadInit() override { return true; }  // false would end the thread
  void OnTimer(const void*, void*) override {}
};

int main() {
  auto greeter = std::make_shared<Greeter>();  // Quit() needs shared ownership
  greeter->Run();                              // starts the thread "greeter"

  for (uint32_t i = 1; i <= 3; ++i) {
    // The message is copied; the function runs later on greeter's thread.
    greeter->Invoke(
        [](const kq_mq_msg& msg) {
          std::printf("hello #%u from thread %d\n", msg.param1,
                      kq::osal::get_current_thread_id());
          return 0;
        },
        kq_mq_msg{0, i, 0});
  }

  greeter->Quit();  // runs after the three greetings
  greeter->Join();
  return 0;
}
