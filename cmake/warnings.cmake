# Warning and hardening flags, applied per target with vorn_harden(target).
set(VORN_SANITIZE "" CACHE STRING
    "Sanitizers built into every hardened target, e.g. address,undefined or thread")

function(vorn_harden target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
                         -fstack-protector-strong)
  if(VORN_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  endif()
  if(VORN_SANITIZE)
    target_compile_options(${target} PRIVATE -fsanitize=${VORN_SANITIZE} -fno-sanitize-recover=all
                           -fno-omit-frame-pointer -O1)
    target_link_options(${target} PRIVATE -fsanitize=${VORN_SANITIZE})
    if(VORN_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      # asio pairs its fences with atomics and locks that ThreadSanitizer does see.
      target_compile_options(${target} PRIVATE -Wno-tsan)
    endif()
  endif()
endfunction()
