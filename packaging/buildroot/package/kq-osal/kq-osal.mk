################################################################################
#
# kq-osal
#
################################################################################

# SPDX-License-Identifier: MIT
# Buildroot package for libkq_osal, in the BR2_EXTERNAL tree
# packaging/buildroot (make BR2_EXTERNAL=<this tree>/packaging/buildroot),
# beside the header-only asio package it needs. scripts/check-buildroot
# builds it in a stock Buildroot, scripts/check-packaging with the same
# CMake arguments outside Buildroot.

KQ_OSAL_VERSION = 1.0.0
KQ_OSAL_SITE = https://git.example.com/kq_osal.git
KQ_OSAL_SITE_METHOD = git
KQ_OSAL_LICENSE = MIT
KQ_OSAL_LICENSE_FILES = LICENSE
KQ_OSAL_INSTALL_STAGING = YES
# Asio is header-only and needed at build time only (package/asio).
KQ_OSAL_DEPENDENCIES = asio
# cmake-package already passes BUILD_TESTING=OFF, BUILD_SHARED_LIBS and the
# build type; the project's own options keep the build to the library.
KQ_OSAL_CONF_OPTS = -DKQ_OSAL_BUILD_TESTS=OFF -DKQ_OSAL_BUILD_EXAMPLES=OFF \
	-DKQ_OSAL_BUILD_BENCHMARKS=OFF

$(eval $(cmake-package))
