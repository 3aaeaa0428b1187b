// SPDX-License-Identifier: MIT
// Invokable object: posts calls, with the caller's pointer or with a private
// copy of the caller's bytes, to the loop of the executor it is bound to.
#include "kq_osal/invokable.h"

#include <asio/io_context.hpp>
#include <cstring>
#include <utility>

#include "executor/executor_internal.h"
#include "foundation/job_queue.h"

namespace kq {
namespace osal {

namespace {

// The queued calls: each owns its callable and nothing of the invokable, so
// it runs even when the invokable is gone by then. Built inside the job's
// block (one move of the callable).
struct pointer_call {
  void operator()() { fn(value, data); }

  std::function<int(uint32_t, void*)> fn;
  uint32_t value;
  void* data;
};

struct copy_call {
  void operator()() { fn(value, copy.get(), length); }

  std::function<int(uint32_t, const void*, uint32_t)> fn;
  uint32_t value;
  // The caller's bytes, or null for an empty buffer.
  std::unique_ptr<uint8_t[]> copy;
  uint32_t length;
};

}  // namespace

class kq_invokable::kq_invokable_conext {
 public:
  explicit kq_invokable_conext(std::shared_ptr<kq_executor> owner)
      : executor(std::move(owner)), jobs(kq_executor_access::Jobs(*executor)) {}

  // The share that keeps the executor object (and so its loop) alive for as
  // long as the invokable exists. Set at construction, then read-only.
  const std::shared_ptr<kq_executor> executor;
  // The executor's job queue; lives as long as `executor`.
  kq_job_queue& jobs;
};

kq_invokable::kq_invokable(std::shared_ptr<kq_executor> executor)
    : kq_base(nullptr), conext(new kq_invokable_conext(std::move(executor))) {}

kq_invokable::~kq_invokable() = default;

void kq_invokable::InvokePtr(std::function<int(uint32_t, void*)> callable,
                             uint32_t value, void* data) const {
  const detail::kq_origin origin = OriginOfFunction(callable);
  detail::kq_job* const job = conext->jobs.Make<pointer_call>(
      detail::kq_emplace_tag(), std::move(callable), value, data);
  job->origin = origin;
  conext->jobs.QueueApplication(job);
}

void kq_invokable::Invoke(
    std::function<int(uint32_t, const void*, uint32_t)> callable,
    uint32_t value, const void* data, uint32_t length) const {
  // The copy is owned by the job: it goes when the job is destroyed, whether
  // the call ran, threw (an empty callable raises std::bad_function_call) or
  // was dropped unrun with the loop. new[] without () leaves the bytes
  // uninitialised: they are overwritten at once.
  std::unique_ptr<uint8_t[]> copy;
  if (data != nullptr && length != 0) {
    copy.reset(new uint8_t[length]);
    std::memcpy(copy.get(), data, length);
  } else {
    length = 0;
  }
  const detail::kq_origin origin = OriginOfFunction(callable);
  detail::kq_job* const job = conext->jobs.Make<copy_call>(
      detail::kq_emplace_tag(), std::move(callable), value, std::move(copy),
      length);
  job->origin = origin;
  conext->jobs.QueueApplication(job);
}

}  // namespace osal
}  // namespace kq
