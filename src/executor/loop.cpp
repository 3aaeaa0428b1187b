// SPDX-License-Identifier: MIT
// kq_loop: the executor with default hooks.
#include <memory>

#include "foundation/log_macros.h"
#include "kq_osal/executor.h"

namespace kq {
namespace osal {

std::shared_ptr<kq_loop> kq_loop::Create(const char* name, bool blocking) {
  if (name == nullptr) {
    KQ_LOG_ERROR("Invalid param");
    return nullptr;
  }
  return std::make_shared<kq_loop>(name, blocking);
}

kq_loop::kq_loop(const char* name, bool blocking)
    : kq_executor(name, blocking) {}

kq_loop::~kq_loop() = default;

bool kq_loop::OnThreadInit() { return true; }

void kq_loop::OnTimer(const void*, void*) {}

}  // namespace osal
}  // namespace kq
