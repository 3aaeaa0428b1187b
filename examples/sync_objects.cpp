// SPDX-License-Identifier: MIT
// Synchronisation objects: kq_invokable posts calls with a copied buffer to
// an executor, kq_event wakes waiters on the executor's loop, kq_semaphore
// blocks a plain thread until work is there.
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "kq_osal/kq_osal.h"

using namespace kq::osal;

int main() {
  auto loop = kq_loop::Create("loop");
  loop->Run();

  // kq_invokable: the buffer is copied before Invoke() returns.
  kq_invokable invoker(loop);
  char text[32];
  std::strcpy(text, "copied text");
  invoker.Invoke(
      [](uint32_t value, const void* data, uint32_t length) {
        std::printf("invokable: %u, \"%.*s\"\n", value,
                    static_cast<int>(length), static_cast<const char*>(data));
        return 0;
      },
      7, text, static_cast<uint32_t>(std::strlen(text)));
  std::strcpy(text, "overwritten");  // the call still sees "copied text"

  // kq_event: waits run on the loop, notifications come from anywhere.
  kq_semaphore woken(0);
  kq_event event(*loop);
  for (int i = 0; i < 2; ++i) {
    event.async_wait([i, &woken](const std::error_code&) {
      std::printf("event: waiter %d woken\n", i);
      woken.Post();
      return 0;
    });
  }
  // kq_semaphore: a plain thread blocks until the waiters have run.
  std::thread watcher([&] {
    woken.Wait();
    woken.Wait();
    std::printf("semaphore: both waiters ran\n");
  });
  event.notify_all();
  watcher.join();

  loop->Quit();
  loop->Join();
  return 0;
}
