// SPDX-License-Identifier: MIT
// Compile check of the interface, built and never run: a header that is
// not self-contained, or an umbrella header that leaves a family out or
// changes a promised declaration, fails the build. tests/CMakeLists.txt
// also compiles every public header on its own, first and twice in its own
// translation unit.
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "kq_log/kq_log.h"
#include "kq_osal/kq_osal.h"

namespace {

using namespace kq::osal;

template <typename T>
T& Ref();  // declared only: for unevaluated calls

// The umbrella header gives every family, with the promised signatures.
static_assert(std::is_abstract<kq_executor>::value,
              "applications derive executors and implement the hooks");
static_assert(std::is_same<decltype(Ref<kq_executor>().Invoke(
                               std::function<int(const kq_mq_msg&)>(),
                               Ref<const kq_mq_msg>())),
                           int>::value,
              "Invoke with the short message");
static_assert(std::is_same<decltype(Ref<kq_executor>().Invoke(
                               std::function<int(const kq_mq_msg_ex&)>(),
                               Ref<const kq_mq_msg_ex>())),
                           int>::value,
              "Invoke with the extended message");
static_assert(std::is_same<decltype(Ref<kq_executor>().StartTimer(
                               nullptr, uint16_t{0}, false)),
                           const void*>::value,
              "StartTimer returns the id");
static_assert(
    std::is_constructible<kq_invokable, std::shared_ptr<kq_executor>>::value,
    "invokable object");
static_assert(std::is_constructible<kq_event, kq_executor&>::value,
              "event on an executor");
static_assert(std::is_constructible<kq_semaphore, int32_t>::value, "semaphore");
static_assert(std::is_same<decltype(x_mktime(Ref<x_tm_t*>())), uint32_t>::value,
              "calendar time");
static_assert(
    std::is_same<decltype(int2str(Ref<std::string>(), 0)), std::string&>::value,
    "string helpers");
static_assert(std::is_same<decltype(kq::proc::ExecProc(
                               "", Ref<std::vector<std::string>>())),
                           int>::value,
              "process execution");
static_assert(std::is_same<decltype(getThreadIdOfString(std::thread::id())),
                           std::string>::value,
              "thread identity");
static_assert(
    std::is_same<decltype(x_log_entry(KQ_LOG_LEVEL_ERROR, "", 0, "%d", 0)),
                 void>::value,
    "the imported log call");
static_assert(KQ_LOG_LEVEL_ERROR == 300 && KQ_LOG_LEVEL_NOTICE == 400,
              "log levels");

// The classes that own their state exclusively are not copied (a kq_event
// shares its state with its copies).
static_assert(!std::is_copy_constructible<kq_base>::value &&
                  !std::is_copy_constructible<kq_executor>::value &&
                  !std::is_copy_constructible<kq_invokable>::value &&
                  !std::is_copy_constructible<kq_semaphore>::value,
              "no copies");

}  // namespace
