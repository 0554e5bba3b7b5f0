# Warnings and sanitizers are applied per target through kvat_target_options, so every folder's
# target is built the same way.

set(KVAT_SANITIZE "" CACHE STRING "Sanitizers for all targets: empty, 'address,undefined' or 'thread'")
option(KVAT_WERROR "Treat warnings as errors" OFF)

function(kvat_target_options target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${KVAT_WERROR}>:-Werror>)
    if(KVAT_SANITIZE)
        target_compile_options(${target} PRIVATE -fsanitize=${KVAT_SANITIZE}
                               -fno-omit-frame-pointer -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE -fsanitize=${KVAT_SANITIZE})
    endif()
endfunction()
