// SPDX-License-Identifier: MIT
// The deadlock watchdog: enable it before creating executors; every 5 s it
// pings each watched executor, and one that stays silent for the timeout is
// reported to its OnDeadLocked(), whose result picks the reaction.
// This program stalls its worker for 11 s; with a timeout of 10 s the
// watchdog reports it at its second check, about 10 s in.
#include <cstdio>
#include <memory>

#include "kq_osal/executor.h"

using namespace kq::osal;

class Worker : public kq_executor {
 public:
  Worker() : kq_executor("worker", false) {}

 protected:
  bool OnThreadInit() override { return true; }
  void OnTimer(const void*, void*) override {}
  int OnDeadLocked(int count) override {
    std::printf("worker silent for %d s: report only\n", count);
    return DEADLOCK_ACTION_IGNORE;  // DEADLOCK_ACTION_EXIT would end the
                                    // process
  }
};

int main() {
  kq_executor::SetDeadLockDebugMode(true, DEADLOCK_ABORT_MODE_DEFAULT, 10);
  auto worker = std::make_shared<Worker>();
  worker->Run();
  worker->Invoke(
      [](const kq_mq_msg&) {
        std::printf("worker: stalling for 11 s\n");
        sleep_ms(11000);
        std::printf("worker: answering again\n");
        return 0;
      },
      kq_mq_msg{});
  worker->Quit();
  worker->Join();
  return 0;
}
