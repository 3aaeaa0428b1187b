// SPDX-License-Identifier: MIT
/// @file
/// Umbrella header: every public header of kq::osal and kq::proc.
#ifndef KQ_OSAL_KQ_OSAL_H
#define KQ_OSAL_KQ_OSAL_H

#include "kq_osal/async_process.h"
#include "kq_osal/base.h"
#include "kq_osal/delayed_post.h"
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
#include "kq_osal/worker_pool.h"

/// @namespace kq
/// The maker's namespace; this library's parts live in kq::osal and kq::proc.

/// @namespace kq::osal
/// The library: executors (kq_executor) with their invocation, timers and
/// signal hooking, the deadlock watchdog (kq_watchdog), the synchronisation
/// objects (kq_invokable, kq_event, kq_semaphore), and the free helpers for
/// sleeping and tick counts (sleep_ms(), get_tickcount64()), calendar time
/// (x_mktime(), getLocalTime()), strings (x_snprintf(), x_str_util), thread
/// identities (getThreadIdOfString()) and disk space (kq_df()).

/// @namespace kq::proc
/// Shell commands: ExecProc() runs one, optionally collecting its output.

#endif  // KQ_OSAL_KQ_OSAL_H
