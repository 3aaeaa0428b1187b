// SPDX-License-Identifier: MIT
#include "kq_osal/base.h"

#include <atomic>
#include <mutex>

namespace kq {
namespace osal {

struct kq_base::kq_base_ctx {
  explicit kq_base_ctx(void* initial) : context(initial) {}

  std::atomic<void*> context;
  // The code is atomic so that it can be read on its own at any time; the
  // mutex makes SetError()/GetError() move the code and its text as a pair.
  mutable std::mutex error_mutex;
  std::string error_text;  // written under error_mutex
  std::atomic<int> error_code{0};
};

kq_base::kq_base(void* context) : ctx_(new kq_base_ctx(context)) {}

kq_base::~kq_base() = default;

void kq_base::SetContext(void* context) { ctx_->context.store(context); }

void* kq_base::GetContext() const { return ctx_->context.load(); }

void kq_base::SetError(int code, const char* text) {
  std::lock_guard<std::mutex> lock(ctx_->error_mutex);
  ctx_->error_code.store(code);
  if (text != nullptr) {
    ctx_->error_text.assign(text);
  } else {
    ctx_->error_text.clear();
  }
}

int kq_base::GetError(std::string& text) const {
  std::lock_guard<std::mutex> lock(ctx_->error_mutex);
  text = ctx_->error_text;
  return ctx_->error_code.load();
}

}  // namespace osal
}  // namespace kq
