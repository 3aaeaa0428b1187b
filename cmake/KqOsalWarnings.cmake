# SPDX-License-Identifier: MIT
# Warnings live in one place. They are set per target, never globally, so a
# project that embeds this one with add_subdirectory keeps its own flags.
function(kq_osal_set_warnings target)
  if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_compile_options(${target} PRIVATE
      -Wall -Wextra -Wpedantic -Wformat=2 -Wshadow -Wnon-virtual-dtor
      -Wcast-align -Wunused -Woverloaded-virtual)
    if(KQ_OSAL_WERROR)
      target_compile_options(${target} PRIVATE -Werror)
    endif()
  endif()
endfunction()
