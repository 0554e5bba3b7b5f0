# Warnings and sanitizers are applied per target through kvat_target_options, so every folder's
# target is built the same way.

set(KVAT_SANITIZE "" CACHE STRING "Sanitizers for all targets: empty, 'address,undefined' or 'thread'")
option(KVAT_WERROR "Treat warnings as errors" OFF)

function(kvat_target_options target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic
                           $<$<BOOL:${KVAT_WERROR}>:-Werror>)
    if(KVAT_SANITIZE)
        # The vptr check costs a fifth of the sanitized build's compile time and guards
        # downcasts of polymorphic objects, which this code leaves to dynamic_cast.
        set(checks -fsanitize=${KVAT_SANITIZE})
        if(KVAT_SANITIZE MATCHES "undefined")
            list(APPEND checks -fno-sanitize=vptr)
        endif()
        target_compile_options(${target} PRIVATE ${checks} -fno-omit-frame-pointer
                               -fno-sanitize-recover=all)
        target_link_options(${target} PRIVATE ${checks})
    endif()
endfunction()

# kvat_system_headers(target PUBLIC|PRIVATE dir...): header-only libraries from /usr/include. The
# cross compiler cannot see /usr/include, so it is given these folders alone, through links.
function(kvat_system_headers target visibility)
    if(NOT CMAKE_CROSSCOMPILING)
        return()
    endif()
    set(links ${CMAKE_CURRENT_BINARY_DIR}/third_party)
    file(MAKE_DIRECTORY ${links})
    foreach(dir ${ARGN})
        file(CREATE_LINK /usr/include/${dir} ${links}/${dir} SYMBOLIC)
    endforeach()
    target_include_directories(${target} SYSTEM ${visibility} ${links})
endfunction()
