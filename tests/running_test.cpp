// SPDX-License-Identifier: MIT
// kq_running: what a loop publishes for each start and what another thread
// reads of it. A reader racing the loop may get fields of two starts, but
// never a pointer of one kind read as another (file text as type
// information): the report must be safe to build at any moment.
#include "foundation/running.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <typeinfo>

namespace {

using kq::osal::Describe;
using kq::osal::kq_origin;
using kq::osal::kq_running;
using kq::osal::kq_running_snapshot;

struct some_callable {};

int SomeFunction(int value) { return value + 1; }

TEST(Running, ASnapshotNamesWhatRunsByItsKind) {
  kq_running running;
  EXPECT_EQ(Describe(running.Read()), "nothing yet");
  running.Publish(kq_origin{"sensor.cpp", "ReadSensor", 42, kq_origin::kSite});
  EXPECT_EQ(Describe(running.Read()),
            "a job posted at sensor.cpp:42 (ReadSensor)");
  running.Publish(
      kq_origin{&typeid(some_callable), nullptr, 0, kq_origin::kType});
  const std::string type = Describe(running.Read());
  EXPECT_NE(type.find("some_callable"), std::string::npos) << type;
  running.Publish(kq_origin::Library("the quit job"));
  EXPECT_EQ(Describe(running.Read()), "the quit job");
  running.PublishTimer(kq_origin{"main.cpp", "Init", 12, kq_origin::kSite},
                       reinterpret_cast<const void*>(uintptr_t{94338}), 1000,
                       1);
  EXPECT_EQ(Describe(running.Read()),
            "timer 94338 (1000 ms, repeat) started at main.cpp:12 (Init)");
}

// The loop publishes starts of every kind back to back while another
// thread reads and describes them: every description is built without a
// fault (a torn read used to take a file name for type information).
TEST(Running, AReaderRacingTheLoopReadsOnlyWhatEachSlotHolds) {
  kq_running running;
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    const kq_origin starts[] = {
        {"racing_file_name_that_is_no_type_info.cpp", "Post", 7,
         kq_origin::kSite},
        {&typeid(some_callable), nullptr, 0, kq_origin::kType},
        {reinterpret_cast<const void*>(&SomeFunction), nullptr, 0,
         kq_origin::kFunction},
        kq_origin::Library("a library job"),
    };
    for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      running.Publish(starts[i % 4]);
      if (i % 7 == 0) running.PublishOther(10, "a watch", i);
    }
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  unsigned long described = 0;
  while (std::chrono::steady_clock::now() < end) {
    const kq_running_snapshot snapshot = running.Read();
    EXPECT_FALSE(Describe(snapshot).empty());
    ++described;
  }
  stop = true;
  loop.join();
  EXPECT_GT(described, 0u);
}

}  // namespace
