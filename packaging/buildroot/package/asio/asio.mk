################################################################################
#
# asio
#
################################################################################

# SPDX-License-Identifier: MIT
# Standalone Asio, which Buildroot does not package: header-only, for
# kq-osal. Where a Buildroot or another BR2_EXTERNAL tree brings its own
# asio package, drop this one (kq-osal needs only BR2_PACKAGE_ASIO and the
# asio headers in staging, from 1.22.1 on).

ASIO_VERSION = 1.30.2
ASIO_SOURCE = asio-$(ASIO_VERSION).tar.bz2
ASIO_SITE = https://downloads.sourceforge.net/project/asio/asio/$(ASIO_VERSION)%20%28Stable%29
ASIO_LICENSE = BSL-1.0
ASIO_LICENSE_FILES = LICENSE_1_0.txt
# Header-only: the headers go to staging, nothing to the target.
ASIO_INSTALL_STAGING = YES
ASIO_INSTALL_TARGET = NO

define ASIO_INSTALL_STAGING_CMDS
	mkdir -p $(STAGING_DIR)/usr/include
	cp -a $(@D)/include/asio $(@D)/include/asio.hpp $(STAGING_DIR)/usr/include/
endef

$(eval $(generic-package))
