# SPDX-License-Identifier: MIT
# Yocto / OpenEmbedded recipe for libkq_osal. Copy it into a layer
# (recipes-support/kq-osal/) and point SRC_URI and SRCREV at your clone and
# the release's commit; scripts/check-packaging builds the library with the
# same CMake arguments. Asio comes from meta-oe's "asio" recipe, whose
# every release fits (the library takes 1.18.1 to 1.38.2): 1.18.1 on
# honister, 1.20.0 on kirkstone, langdale and mickledore, 1.30.2 on
# scarthgap (5.0), 1.36.0 on master.
SUMMARY = "OS abstraction for embedded Linux: executors, timers, signals, watchdog"
DESCRIPTION = "C++17 library on standalone Asio: named event-loop threads, \
cross-thread calls, timers, signal hooking, a deadlock watchdog and small \
helpers for time, strings, shell commands, thread ids and disk space."
SECTION = "libs"
LICENSE = "MIT"
LIC_FILES_CHKSUM = "file://LICENSE;md5=ccda76073da96ddb3b44f1d81b5d3886"

SRC_URI = "git://git.example.com/kq_osal.git;protocol=https;branch=main"
# The commit of the v${PV} release.
SRCREV = "0000000000000000000000000000000000000000"
S = "${WORKDIR}/git"

# Header-only; needed at build time only (the public headers do not
# include it).
DEPENDS = "asio"

inherit cmake pkgconfig

# The library alone: no tests, examples or benchmarks, no GoogleTest.
EXTRA_OECMAKE = "-DCMAKE_BUILD_TYPE=Release -DBUILD_SHARED_LIBS=ON \
                 -DBUILD_TESTING=OFF -DKQ_OSAL_BUILD_TESTS=OFF \
                 -DKQ_OSAL_BUILD_EXAMPLES=OFF -DKQ_OSAL_BUILD_BENCHMARKS=OFF"

# The default FILES rules split the install as wanted: libkq_osal.so.1 and
# libkq_log.so.1 go to ${PN}; the headers, the .so links, the CMake package
# (${libdir}/cmake/kq_osal) and the pkg-config files to ${PN}-dev.
