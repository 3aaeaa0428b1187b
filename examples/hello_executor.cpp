// SPDX-License-Identifier: MIT
// The smallest executor: a named thread with its own event loop, fed from
// main() with Invoke(), then quit and joined. kq_loop is the executor that
// needs no class of its own.
#include <cstdio>
#include <memory>

#include "kq_osal/executor.h"

using kq::osal::kq_loop;
using kq::osal::kq_mq_msg;

int main() {
  auto greeter =
      kq_loop::Create("greeter");  // shared ownership, as Quit() needs
  greeter->Run();                  // starts the thread "greeter"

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
