// SPDX-License-Identifier: MIT
// Signals: HookSignal() routes SIGINT and SIGTERM to OnSignal() on the
// executor's thread, as an ordinary job. Returning non-zero means "handled";
// returning 0 would end the process with the signal number as status.
// The program sends itself SIGTERM after a moment.
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "kq_osal/executor.h"

using namespace kq::osal;

class App : public kq_executor {
 public:
  App() : kq_executor("app", /*blocking=*/true) {}

 protected:
  bool OnThreadInit() override {
    HookSignal(std::vector<int>{SIGINT, SIGTERM});
    StartTimer(nullptr, 200, false);
    std::printf(
        "press Ctrl-C, or wait for the SIGTERM this program sends itself\n");
    return true;
  }
  void OnTimer(const void*, void*) override { std::raise(SIGTERM); }
  int OnSignal(int signo) override {
    std::printf("signal %d handled on the executor's thread: quitting\n",
                signo);
    Quit();
    return 1;
  }
};

int main() {
  auto app = std::make_shared<App>();
  app->Run();  // blocking mode: returns after Quit()
  return 0;
}
