// SPDX-License-Identifier: MIT
// End-to-end demo: an embedded-style application built from executors.
//
//   sensor     (executor)  a fixed-rate 100 ms timer (its own callback, no
//                          drift) reads a fake sensor and hands each reading
//                          to the processor with Post(); every second an
//                          Invoke() asks the processor to log a heartbeat
//   processor  (executor)  keeps a running average; every tenth reading it
//                          sends a report text (copied buffer, kq_invokable)
//                          to the reporter, wakes the reporter's kq_event
//                          waiters and posts the archiver's kq_semaphore
//   reporter   (executor)  prints reports and event wake-ups; reloads its
//                          config file when a file watch reports it replaced,
//                          and runs "uname -sr" as a child process with a
//                          2 s timeout on the first batch, without blocking
//   archiver   (thread)    a plain std::thread that blocks on kq_semaphore
//   demo_pool  (worker pool, watched) checksums the config file off the
//                          loops; the result comes back on the reporter
//   supervisor (executor, blocking mode, runs in main) hooks SIGINT/SIGTERM,
//                          ends the run after --seconds, quits everyone
//   main                   asks the processor for its reading count with
//                          Call() and waits for the answer (bounded)
//
// The watchdog is enabled; --stall blocks the processor on purpose so that
// the watchdog reports it and the processor's OnDeadLocked() picks the
// reaction (--on-deadlock report|exit).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kq_osal/kq_osal.h"

using namespace kq::osal;

namespace {

struct Options {
  int seconds = 3;
  bool stall = false;
  bool exit_on_deadlock = false;
};

void Say(const char* who, const std::string& what) {
  std::printf("%-10s | %s\n", who, what.c_str());
  std::fflush(stdout);
}

// Base for the demo's executors: prints its start and end.
class DemoExecutor : public kq_executor {
 public:
  DemoExecutor(const char* name, bool blocking) : kq_executor(name, blocking) {}

 protected:
  bool OnThreadInit() override {
    Say(GetName(),
        "thread " + std::to_string(get_current_thread_id()) + " running");
    return true;
  }
  void OnThreadExit() override { Say(GetName(), "loop ended"); }
  void OnTimer(const void*, void*) override {}
};

// Waits on its own loop for "batch done" events; each wake-up waits again.
class Reporter : public DemoExecutor {
 public:
  explicit Reporter(std::string config)
      : DemoExecutor("reporter", false),
        batch_done_(*this),
        config_(std::move(config)) {}

  // Copies share one event: the processor notifies, the reporter waits.
  kq_event BatchDone() const { return batch_done_; }

 protected:
  bool OnThreadInit() override {
    DemoExecutor::OnThreadInit();
    WaitForBatch();
    // Editors and package managers replace a file by a rename: the watch
    // sees that too. Bursts within 100 ms come as one call.
    config_watch_.Start(*this, config_, std::chrono::milliseconds(100),
                        [this](unsigned) { LoadConfig(); });
    return true;
  }

 private:
  void WaitForBatch() {
    batch_done_.async_wait([this](const std::error_code&) {
      if (IsStoped()) return 0;
      Say("reporter", "woken by the batch event");
      if (!asked_system_) ReportSystem();
      WaitForBatch();
      return 0;
    });
  }

  // A child process: the loop goes on while it runs; the completion comes
  // on this thread.
  void ReportSystem() {
    asked_system_ = true;
    t_kq_process_options uname;
    uname.argv = {"uname", "-sr"};
    uname.timeout = std::chrono::seconds(2);
    kq_async_process::Start(*this, uname, [](const t_kq_process_result& r) {
      Say("reporter",
          r.exit_status == 0
              ? "system: " + r.output.substr(0, r.output.find('\n'))
              : "uname failed (" + std::to_string(r.start_error) + ")");
    });
  }

  void LoadConfig() {
    std::FILE* file = std::fopen(config_.c_str(), "r");
    char line[128] = "";
    if (file != nullptr) {
      if (std::fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
      std::fclose(file);
    }
    Say("reporter", std::string("config reloaded: ") +
                        (file != nullptr ? line : "(gone)\n"));
  }

  kq_event batch_done_;
  const std::string config_;
  kq_file_watch config_watch_;
  bool asked_system_ = false;  // reporter thread only
};

// Replaces @p path the way editors do: a new file, then a rename onto it.
void ReplaceConfig(const std::string& path, const char* text) {
  const std::string next = path + ".new";
  if (std::FILE* file = std::fopen(next.c_str(), "w")) {
    std::fputs(text, file);
    std::fclose(file);
    std::rename(next.c_str(), path.c_str());
  }
}

// Blocking work for the pool: a checksum (FNV-1a) of the file at @p path.
uint32_t FileChecksum(const std::string& path) {
  uint32_t hash = 2166136261u;
  if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
    for (int c; (c = std::fgetc(file)) != EOF;) {
      hash = (hash ^ static_cast<uint32_t>(c)) * 16777619u;
    }
    std::fclose(file);
  }
  return hash;
}

class Processor : public DemoExecutor {
 public:
  Processor(std::shared_ptr<Reporter> reporter, kq_semaphore& archive_ready,
            bool exit_on_deadlock)
      : DemoExecutor("processor", false),
        reporter_(reporter),
        to_reporter_(reporter),
        batch_done_(reporter->BatchDone()),
        archive_ready_(archive_ready),
        exit_on_deadlock_(exit_on_deadlock) {}

  // Runs on the processor's thread, one reading at a time.
  int OnReading(uint32_t reading) {
    ++count_;
    sum_ += reading;
    if (count_ % 10 == 0) {
      const std::string report = "average " + std::to_string(sum_ / count_) +
                                 " over " + std::to_string(count_) +
                                 " readings";
      // The text is copied before Invoke() returns; report may go at once.
      to_reporter_.Invoke(
          [](uint32_t batch, const void* data, uint32_t length) {
            Say("reporter",
                "batch " + std::to_string(batch) + ": " +
                    std::string(static_cast<const char*>(data), length));
            return 0;
          },
          count_ / 10, report.data(), static_cast<uint32_t>(report.size()));
      batch_done_.notify_all();
      archive_ready_.Post();
    }
    return 0;
  }

  // Processor's thread only (reached through Call() from other threads).
  uint32_t Readings() const { return count_; }

 protected:
  int OnDeadLocked(int count) override {
    Say("watchdog", std::string("processor silent for ") +
                        std::to_string(count) + " s -> " +
                        (exit_on_deadlock_ ? "exit" : "report only"));
    return exit_on_deadlock_ ? DEADLOCK_ACTION_EXIT : DEADLOCK_ACTION_IGNORE;
  }

 private:
  std::shared_ptr<Reporter> reporter_;
  kq_invokable to_reporter_;
  kq_event batch_done_;
  kq_semaphore& archive_ready_;
  bool exit_on_deadlock_;
  uint32_t count_ = 0;  // processor thread only
  uint64_t sum_ = 0;    // processor thread only
};

class Sensor : public DemoExecutor {
 public:
  explicit Sensor(std::shared_ptr<Processor> processor)
      : DemoExecutor("sensor", false), processor_(processor) {}

 protected:
  bool OnThreadInit() override {
    DemoExecutor::OnThreadInit();
    // Timers start on their own thread. Fixed rate: the samples stay on a
    // 100 ms grid whatever each one costs.
    timer_ = StartTimer(std::chrono::milliseconds(100), TIMER_MODE_FIXED_RATE,
                        [this] { Sample(); });
    return timer_ != nullptr;
  }

 private:
  void Sample() {
    reading_ = (reading_ * 37 + 11) % 100;  // a deterministic "sensor"
    // Any callable: no message record, no std::function.
    processor_->Post([p = processor_.get(), r = reading_] { p->OnReading(r); });
    if (++samples_ % 10 == 0) {
      processor_->Invoke(
          [](const kq_mq_msg& msg) {
            Say("processor", "heartbeat " + std::to_string(msg.param1));
            return 0;
          },
          kq_mq_msg{0, samples_ / 10, 0});
    }
  }

  std::shared_ptr<Processor> processor_;
  kq_timer_handle timer_;
  uint32_t reading_ = 0;
  uint32_t samples_ = 0;
};

class Supervisor : public DemoExecutor {
 public:
  Supervisor(int seconds, std::function<void()> stop_all)
      : DemoExecutor("supervisor", true),
        seconds_(seconds),
        stop_all_(std::move(stop_all)) {}

 protected:
  bool OnThreadInit() override {
    DemoExecutor::OnThreadInit();
    HookSignal(std::vector<int>{SIGINT, SIGTERM});
    StartTimer(nullptr, static_cast<uint16_t>(seconds_ * 1000), false);
    Say(GetName(), "running for " + std::to_string(seconds_) +
                       " s (Ctrl-C ends it early)");
    return true;
  }
  void OnTimer(const void*, void*) override {
    Say(GetName(), "time is up");
    Shutdown();
  }
  int OnSignal(int signo) override {
    Say(GetName(), "signal " + std::to_string(signo) + ": shutting down");
    Shutdown();
    return 1;  // handled: no exit from inside the library
  }

 private:
  void Shutdown() {
    stop_all_();
    Quit();
  }

  int seconds_;
  std::function<void()> stop_all_;
};

void Usage(const char* argv0) {
  std::printf(
      "usage: %s [--seconds N] [--stall] [--on-deadlock report|exit]\n"
      "  --seconds N      run for N seconds (default 3)\n"
      "  --stall          block the processor for a while so the watchdog\n"
      "                   reports it (needs --seconds 12 or more)\n"
      "  --on-deadlock A  what the processor's OnDeadLocked() answers:\n"
      "                   report (default) or exit\n",
      argv0);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      Usage(argv[0]);
      return 0;
    } else if (arg == "--seconds" && i + 1 < argc) {
      options.seconds = std::atoi(argv[++i]);
    } else if (arg == "--stall") {
      options.stall = true;
    } else if (arg == "--on-deadlock" && i + 1 < argc) {
      options.exit_on_deadlock = std::strcmp(argv[++i], "exit") == 0;
    } else {
      Usage(argv[0]);
      return 2;
    }
  }
  if (options.seconds < 1 || options.seconds > 60) options.seconds = 3;

  // Before any executor exists: every executor made from now on is watched.
  // A timeout of 10 s reports an executor at the second 5 s check.
  kq_executor::SetDeadLockDebugMode(true, DEADLOCK_ABORT_MODE_DEFAULT, 10);

  kq_semaphore archive_ready(0);
  std::atomic<bool> archiver_stop{false};
  std::thread archiver([&] {
    int batches = 0;
    for (;;) {
      archive_ready.Wait();
      if (archiver_stop.load()) break;
      uint32_t free_kib = 0, total_kib = 0;
      kq_df("/", &free_kib, &total_kib);
      Say("archiver", "archived batch " + std::to_string(++batches) + " (" +
                          std::to_string(free_kib / 1024) + " MiB free on /)");
    }
  });

  char config_dir[] = "/tmp/kq_demo_XXXXXX";
  if (mkdtemp(config_dir) == nullptr) return 1;
  const std::string config = std::string(config_dir) + "/demo.conf";
  ReplaceConfig(config, "level=1\n");
  auto reporter = std::make_shared<Reporter>(config);
  auto processor = std::make_shared<Processor>(reporter, archive_ready,
                                               options.exit_on_deadlock);
  auto sensor = std::make_shared<Sensor>(processor);

  reporter->Run();
  processor->Run();
  sensor->Run();
  // Under a unit with Type=notify the service manager waits for this; started
  // by hand, NOTIFY_SOCKET is unset and nothing is sent.
  if (kq_watchdog::NotifyReady() == SERVICE_NOTIFY_SENT) {
    kq_watchdog::NotifyStatus("sensor, processor and reporter running");
    Say("main", "told the service manager: ready");
  }

  // Blocking work goes to a pool, never into a loop; the watchdog watches
  // its worker too (a task over 5 s is reported as the executors are).
  kq_worker_pool_options pool_options;
  pool_options.threads = 1;
  pool_options.stuck_limit = std::chrono::seconds(5);
  auto pool = kq_worker_pool::Create("demo_pool", pool_options);
  if (pool) {
    pool->Submit([config] { return FileChecksum(config); }, reporter,
                 [](kq_work_result<uint32_t>& sum) {
                   char text[32];
                   std::snprintf(text, sizeof text, "config checksum %08x",
                                 static_cast<unsigned>(sum.Value()));
                   Say("reporter", text);
                 });
  }

  if (options.stall) {
    processor->Invoke(
        [](const kq_mq_msg&) {
          Say("processor", "stalling on purpose for 11 s");
          sleep_ms(11000);
          Say("processor", "stall over");
          return 0;
        },
        kq_mq_msg{});
  }

  auto supervisor = std::make_shared<Supervisor>(options.seconds, [&] {
    kq_watchdog::NotifyStopping();  // an orderly stop, not a crash
    sensor->Quit();
    processor->Quit();
    reporter->Quit();
  });
  // Call() from main: the answer comes back through a future. The wait is
  // bounded; a processor that has already quit breaks the promise instead.
  // The asker stays until main has finished with the supervisor: should the
  // deadlock reaction end the process first, no thread of the demo has ended
  // unjoined (thread checkers report those as leaked).
  kq_semaphore asker_release(0);
  std::thread asker([&processor, &asker_release, &config] {
    struct stay_until_released {
      kq_semaphore& release;
      ~stay_until_released() { release.Wait(); }
    } const stay{asker_release};
    sleep_ms(1500);
    ReplaceConfig(config, "level=2\n");  // the reporter reloads it
    std::future<uint32_t> readings =
        processor->Call([p = processor.get()] { return p->Readings(); });
    if (readings.wait_for(std::chrono::seconds(5)) !=
        std::future_status::ready) {
      Say("main", "processor did not answer in time");
      return;
    }
    try {
      Say("main", "processor has " + std::to_string(readings.get()) +
                      " readings so far");
    } catch (const std::future_error&) {
      Say("main", "processor had already stopped");
    }
  });

  supervisor->Run();  // blocking mode: returns once the supervisor has quit
  asker_release.Post();
  asker.join();

  if (pool) {
    pool->Stop(WORKER_POOL_STOP_DRAIN);
    if (!pool->Join(std::chrono::seconds(5))) Say("main", "pool still busy");
  }
  sensor->Join();
  processor->Join();
  reporter->Join();
  archiver_stop.store(true);
  archive_ready.Post();
  archiver.join();
  // Loop lag as the watchdog's pings measured it (kq_osal/watchdog.h).
  for (const kq_executor* e :
       {static_cast<const kq_executor*>(sensor.get()),
        static_cast<const kq_executor*>(processor.get()),
        static_cast<const kq_executor*>(reporter.get())}) {
    const kq_executor_stats st = kq_watchdog::GetStats(*e);
    Say(e->GetName(),
        "loop lag: " + std::to_string(st.pings_answered) +
            " pings answered, last " + std::to_string(st.last_round_trip_us) +
            " us, highest " + std::to_string(st.max_round_trip_us) + " us");
  }
  std::remove(config.c_str());
  rmdir(config_dir);
  Say("main", "all executors joined, bye");
  return 0;
}
