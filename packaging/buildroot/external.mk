# SPDX-License-Identifier: MIT
include $(sort $(wildcard $(BR2_EXTERNAL_KQ_OSAL_PATH)/package/*/*.mk))
