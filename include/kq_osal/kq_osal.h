// SPDX-License-Identifier: MIT
/// @file
/// Umbrella header: every public header of kq::osal and kq::proc.
#ifndef KQ_OSAL_KQ_OSAL_H
#define KQ_OSAL_KQ_OSAL_H

#include "kq_osal/async_process.h"
#include "kq_osal/base.h"
#include "kq_osal/event.h"
#include "kq_osal/executor.h"
#include "kq_osal/invokable.h"
#include "kq_osal/process.h"
#include "kq_osal/semaphore.h"
#include "kq_osal/strings.h"
#include "kq_osal/thread_identity.h"
#include "kq_osal/time.h"
#include "kq_osal/version.h"
#include "kq_osal/watch.h"
#include "kq_osal/watchdog.h"

#endif  // KQ_OSAL_KQ_OSAL_H
