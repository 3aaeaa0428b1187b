// SPDX-License-Identifier: MIT
// The check that code using Asio on the library's loops was compiled like
// the library: the same Asio release and the same settings of everything
// that changes what Asio keeps in the loop's memory. Included by
// <kq_osal/executor.h>; not for direct use.
//
// The executor's loop is an asio::io_context of the library's build, and
// Asio's inline code compiled into an application works on that memory:
// the scheduler and its operations (ASIO_ENABLE_HANDLER_TRACKING adds a
// record to each), the reactor (ASIO_DISABLE_EPOLL, ASIO_DISABLE_EVENTFD,
// ASIO_HAS_IO_URING), the locks (ASIO_DISABLE_THREADS), the per-thread
// handler memory cache (ASIO_DISABLE_SMALL_BLOCK_RECYCLING, the thread
// keyword, aligned_alloc), the keys by which services are found
// (ASIO_NO_TYPEID, or -fno-rtti), and on 32-bit glibc targets the width of
// time_t and off_t. The library's build records each of them in
// <kq_osal/version.h> (KQ_OSAL_ASIO_*).
//
// Only Asio's public names are read: the release from <asio/version.hpp>,
// and the settings from the configuration switches themselves (macros that
// the build defines, the same whether or not Asio's headers came first),
// never from Asio's internal headers. So a setting that Asio derives on its
// own from the compiler or the platform, rather than from a switch, is
// assumed to come out as in the library's build (the same target), and
// ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE is not checked: its default is
// defined by an internal header, so a file could not tell it from a value
// of the build's own.
//
// What is caught, in a translation unit that includes this header and has
// Asio on its include path, wherever it includes Asio:
// - another release, or another setting: asio::io_context is also declared
//   in an inline namespace named for the mismatch, so that the first use of
//   asio::io_context (this library's own headers use it) is ambiguous, and
//   the error names "another_asio_release_than_libkq_osal_was_built_with"
//   or "another_asio_configuration_than_libkq_osal_was_built_with_<setting>";
//   a file that does not include Asio itself compiles on.
// - Asio seen and matching: the file references the symbol that names its
//   release and settings, kq_osal_asio_abi_<release>_..., which the library
//   defines for its own. An object compiled against the headers of another
//   build of the library (another Asio, other settings), linked or loaded
//   with this one, finds no such symbol: the link fails, or the dynamic
//   loader refuses to start the program.
// Not caught: a file that uses Asio on the loop without including any
// header of the library (it gets the loop through a function of another
// file); such a file carries no reference.
//
// With KQ_OSAL_ASIO_ABI_PROBE_ defined (the configure's probe only) the
// header computes this translation unit's values and nothing else.
#ifndef KQ_OSAL_DETAIL_ASIO_ABI_H
#define KQ_OSAL_DETAIL_ASIO_ABI_H

#if !defined(KQ_OSAL_ASIO_ABI_PROBE_)
#include "kq_osal/export.h"
#include "kq_osal/version.h"
#endif

// Is Asio part of this translation unit, or can it be?
#if defined(__has_include)
#if __has_include(<asio/version.hpp>)
#include <asio/version.hpp>
#endif
#endif

#if defined(ASIO_VERSION) && !defined(KQ_OSAL_ASIO_ABI_PROBE_) && \
    ASIO_VERSION != KQ_OSAL_ASIO_VERSION
#define KQ_OSAL_OTHER_ASIO_RELEASE_ 1
#elif defined(ASIO_VERSION)
// This translation unit's settings, each a plain number.
#if defined(ASIO_ENABLE_HANDLER_TRACKING)
#define KQ_OSAL_ASIO_ABI_TRACKING_ 1
#else
#define KQ_OSAL_ASIO_ABI_TRACKING_ 0
#endif
#if defined(ASIO_DISABLE_THREADS)
#define KQ_OSAL_ASIO_ABI_THREADS_ 0
#else
#define KQ_OSAL_ASIO_ABI_THREADS_ 1
#endif
#if defined(ASIO_DISABLE_EPOLL)
#define KQ_OSAL_ASIO_ABI_EPOLL_ 0
#else
#define KQ_OSAL_ASIO_ABI_EPOLL_ 1
#endif
#if defined(ASIO_DISABLE_EVENTFD)
#define KQ_OSAL_ASIO_ABI_EVENTFD_ 0
#else
#define KQ_OSAL_ASIO_ABI_EVENTFD_ 1
#endif
// Asio's reactor times with timerfd wherever it uses epoll.
#define KQ_OSAL_ASIO_ABI_TIMERFD_ KQ_OSAL_ASIO_ABI_EPOLL_
// io_uring beside epoll when asked for, instead of it when epoll is off.
#if defined(ASIO_HAS_IO_URING) && defined(ASIO_DISABLE_EPOLL)
#define KQ_OSAL_ASIO_ABI_IO_URING_ 2
#elif defined(ASIO_HAS_IO_URING)
#define KQ_OSAL_ASIO_ABI_IO_URING_ 1
#else
#define KQ_OSAL_ASIO_ABI_IO_URING_ 0
#endif
#if defined(ASIO_NO_TYPEID) || !defined(__GXX_RTTI)
#define KQ_OSAL_ASIO_ABI_TYPEID_ 0
#else
#define KQ_OSAL_ASIO_ABI_TYPEID_ 1
#endif
#if defined(ASIO_DISABLE_SMALL_BLOCK_RECYCLING)
#define KQ_OSAL_ASIO_ABI_RECYCLING_ 0
#else
#define KQ_OSAL_ASIO_ABI_RECYCLING_ 1
#endif
#if defined(ASIO_DISABLE_THREAD_KEYWORD_EXTENSION)
#define KQ_OSAL_ASIO_ABI_THREAD_KEYWORD_ 0
#else
#define KQ_OSAL_ASIO_ABI_THREAD_KEYWORD_ 1
#endif
#if defined(ASIO_DISABLE_STD_ALIGNED_ALLOC)
#define KQ_OSAL_ASIO_ABI_ALIGNED_ALLOC_ 0
#else
#define KQ_OSAL_ASIO_ABI_ALIGNED_ALLOC_ 1
#endif
// Widths of time_t and off_t: 64 on 64-bit targets and where glibc was
// asked for them (_TIME_BITS=64, _FILE_OFFSET_BITS=64), 32 on a 32-bit
// glibc target otherwise, 0 where this cannot be told.
#if defined(__USE_TIME_BITS64) || \
    (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8)
#define KQ_OSAL_ASIO_ABI_TIME_BITS_ 64
#elif defined(__GLIBC__)
#define KQ_OSAL_ASIO_ABI_TIME_BITS_ 32
#else
#define KQ_OSAL_ASIO_ABI_TIME_BITS_ 0
#endif
#if defined(__USE_FILE_OFFSET64) || \
    (defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 8)
#define KQ_OSAL_ASIO_ABI_OFFSET_BITS_ 64
#elif defined(__GLIBC__)
#define KQ_OSAL_ASIO_ABI_OFFSET_BITS_ 32
#else
#define KQ_OSAL_ASIO_ABI_OFFSET_BITS_ 0
#endif

// The symbol that names them all.
#define KQ_OSAL_ASIO_ABI_CAT2_(a, b) a##b
#define KQ_OSAL_ASIO_ABI_CAT_(a, b) KQ_OSAL_ASIO_ABI_CAT2_(a, b)
#define KQ_OSAL_ASIO_ABI_NAME2_(v, t, th, ep, ev, tf, ur, ti, rc, tk, aa, tb, \
                                ob)                                           \
  kq_osal_asio_abi_##v##_tracking##t##_threads##th##_epoll##ep##_eventfd##ev##_timerfd##tf##_uring##ur##_typeid##ti##_recycling##rc##_tls##tk##_alignedalloc##aa##_time##tb##_offset##ob
#define KQ_OSAL_ASIO_ABI_NAME1_(...) KQ_OSAL_ASIO_ABI_NAME2_(__VA_ARGS__)
// In Asio's version namespace (ASIO_ENABLE_VERSION_NAMESPACE) the release
// carries the namespace's name: Asio's own where its headers came first,
// else the one the library's build recorded; a file that asks for the
// namespace of a library built without one names a symbol nobody defines.
#if defined(ASIO_VERSION_NAMESPACE)
#define KQ_OSAL_ASIO_ABI_RELEASE_     \
  KQ_OSAL_ASIO_ABI_CAT_(ASIO_VERSION, \
                        KQ_OSAL_ASIO_ABI_CAT_(_, ASIO_VERSION_NAMESPACE))
#elif defined(ASIO_ENABLE_VERSION_NAMESPACE) && \
    defined(KQ_OSAL_ASIO_VERSION_NAMESPACE)
#define KQ_OSAL_ASIO_ABI_RELEASE_ \
  KQ_OSAL_ASIO_ABI_CAT_(          \
      ASIO_VERSION, KQ_OSAL_ASIO_ABI_CAT_(_, KQ_OSAL_ASIO_VERSION_NAMESPACE))
#elif defined(ASIO_ENABLE_VERSION_NAMESPACE)
#define KQ_OSAL_ASIO_ABI_RELEASE_ \
  KQ_OSAL_ASIO_ABI_CAT_(ASIO_VERSION, _version_namespace)
#else
#define KQ_OSAL_ASIO_ABI_RELEASE_ ASIO_VERSION
#endif
#define KQ_OSAL_ASIO_ABI_SYMBOL_                                     \
  KQ_OSAL_ASIO_ABI_NAME1_(                                           \
      KQ_OSAL_ASIO_ABI_RELEASE_, KQ_OSAL_ASIO_ABI_TRACKING_,         \
      KQ_OSAL_ASIO_ABI_THREADS_, KQ_OSAL_ASIO_ABI_EPOLL_,            \
      KQ_OSAL_ASIO_ABI_EVENTFD_, KQ_OSAL_ASIO_ABI_TIMERFD_,          \
      KQ_OSAL_ASIO_ABI_IO_URING_, KQ_OSAL_ASIO_ABI_TYPEID_,          \
      KQ_OSAL_ASIO_ABI_RECYCLING_, KQ_OSAL_ASIO_ABI_THREAD_KEYWORD_, \
      KQ_OSAL_ASIO_ABI_ALIGNED_ALLOC_, KQ_OSAL_ASIO_ABI_TIME_BITS_,  \
      KQ_OSAL_ASIO_ABI_OFFSET_BITS_)

#if !defined(KQ_OSAL_ASIO_ABI_PROBE_)
// The first setting that differs from the library's build, as the name of
// the namespace that the error shows.
#if KQ_OSAL_ASIO_ABI_TRACKING_ != KQ_OSAL_ASIO_HANDLER_TRACKING
#define KQ_OSAL_ASIO_OTHER_SETTING_ handler_tracking
#elif KQ_OSAL_ASIO_ABI_THREADS_ != KQ_OSAL_ASIO_THREADS
#define KQ_OSAL_ASIO_OTHER_SETTING_ threads
#elif KQ_OSAL_ASIO_ABI_EPOLL_ != KQ_OSAL_ASIO_EPOLL
#define KQ_OSAL_ASIO_OTHER_SETTING_ epoll
#elif KQ_OSAL_ASIO_ABI_EVENTFD_ != KQ_OSAL_ASIO_EVENTFD
#define KQ_OSAL_ASIO_OTHER_SETTING_ eventfd
#elif KQ_OSAL_ASIO_ABI_TIMERFD_ != KQ_OSAL_ASIO_TIMERFD
#define KQ_OSAL_ASIO_OTHER_SETTING_ timerfd
#elif KQ_OSAL_ASIO_ABI_IO_URING_ != KQ_OSAL_ASIO_IO_URING
#define KQ_OSAL_ASIO_OTHER_SETTING_ io_uring
#elif KQ_OSAL_ASIO_ABI_TYPEID_ != KQ_OSAL_ASIO_TYPEID
#define KQ_OSAL_ASIO_OTHER_SETTING_ type_ids
#elif KQ_OSAL_ASIO_ABI_RECYCLING_ != KQ_OSAL_ASIO_RECYCLING
#define KQ_OSAL_ASIO_OTHER_SETTING_ handler_memory_recycling
#elif KQ_OSAL_ASIO_ABI_THREAD_KEYWORD_ != KQ_OSAL_ASIO_THREAD_KEYWORD
#define KQ_OSAL_ASIO_OTHER_SETTING_ thread_keyword
#elif KQ_OSAL_ASIO_ABI_ALIGNED_ALLOC_ != KQ_OSAL_ASIO_ALIGNED_ALLOC
// kq::osal and kq_osal.pc define ASIO_DISABLE_STD_ALIGNED_ALLOC.
#define KQ_OSAL_ASIO_OTHER_SETTING_ aligned_alloc
#elif KQ_OSAL_ASIO_ABI_TIME_BITS_ != KQ_OSAL_ASIO_TIME_BITS
// kq::osal and kq_osal.pc pass _TIME_BITS=64 and _FILE_OFFSET_BITS=64.
#define KQ_OSAL_ASIO_OTHER_SETTING_ time_t_width
#elif KQ_OSAL_ASIO_ABI_OFFSET_BITS_ != KQ_OSAL_ASIO_OFFSET_BITS
#define KQ_OSAL_ASIO_OTHER_SETTING_ off_t_width
#endif

#if defined(KQ_OSAL_ASIO_OTHER_SETTING_)
#define KQ_OSAL_OTHER_ASIO_CONFIGURATION_                         \
  KQ_OSAL_ASIO_ABI_CAT_(                                          \
      another_asio_configuration_than_libkq_osal_was_built_with_, \
      KQ_OSAL_ASIO_OTHER_SETTING_)
#else
// Matching: reference the symbol of this release and these settings.
extern "C" KQ_OSAL_API const char KQ_OSAL_ASIO_ABI_SYMBOL_[];
namespace kq {
namespace osal {
namespace detail {
namespace {
#if defined(__has_attribute)
#if __has_attribute(retain)
#define KQ_OSAL_ASIO_ABI_RETAIN_ __attribute__((used, retain))
#endif
#endif
#if !defined(KQ_OSAL_ASIO_ABI_RETAIN_)
#define KQ_OSAL_ASIO_ABI_RETAIN_ __attribute__((used))
#endif
// Kept in every object, also under -O2 and --gc-sections: the reference is
// the check.
KQ_OSAL_ASIO_ABI_RETAIN_ const char* const asio_abi_reference =
    KQ_OSAL_ASIO_ABI_SYMBOL_;
}  // namespace
}  // namespace detail
}  // namespace osal
}  // namespace kq
#endif
#endif  // !KQ_OSAL_ASIO_ABI_PROBE_
#endif  // ASIO_VERSION

#if !defined(KQ_OSAL_ASIO_ABI_PROBE_)
namespace asio {
#if defined(KQ_OSAL_OTHER_ASIO_RELEASE_)
inline namespace another_asio_release_than_libkq_osal_was_built_with {
#elif defined(KQ_OSAL_OTHER_ASIO_CONFIGURATION_)
inline namespace KQ_OSAL_OTHER_ASIO_CONFIGURATION_ {
#elif defined(KQ_OSAL_ASIO_VERSION_NAMESPACE)
inline namespace KQ_OSAL_ASIO_VERSION_NAMESPACE {
#endif
class io_context;
#if defined(KQ_OSAL_OTHER_ASIO_RELEASE_) ||       \
    defined(KQ_OSAL_OTHER_ASIO_CONFIGURATION_) || \
    defined(KQ_OSAL_ASIO_VERSION_NAMESPACE)
}  // inline namespace
#endif
}  // namespace asio
#endif

#endif  // KQ_OSAL_DETAIL_ASIO_ABI_H
