# cmake -P script: install the engine component, then build and run a C consumer with the
# README's C examples, and build the README's C++ example in a C++ consumer.
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR CXX_CONSUMER_DIR README CIPHER_CHECK GENERATOR
            C_COMPILER CXX_COMPILER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/build)
set(cxx_consumer_build ${WORK_DIR}/build-cxx)
file(REMOVE_RECURSE ${WORK_DIR})

# Writes the block fenced as lang that comes after skip others of its kind in the README's
# "Using the engine" section to out_file.
file(READ ${README} readme)
function(extract_example lang skip out_file)
    string(FIND "${readme}" "## Using the engine" section)
    if(section EQUAL -1)
        message(FATAL_ERROR "README.md has no \"Using the engine\" section")
    endif()
    string(SUBSTRING "${readme}" ${section} -1 rest)
    set(fence "```${lang}\n")
    string(LENGTH "${fence}" fence_length)
    foreach(block RANGE ${skip})
        string(FIND "${rest}" "${fence}" start)
        if(start EQUAL -1)
            message(FATAL_ERROR "README.md has too few ${lang} examples under \"Using the engine\"")
        endif()
        math(EXPR start "${start} + ${fence_length}")
        string(SUBSTRING "${rest}" ${start} -1 rest)
    endforeach()
    string(FIND "${rest}" "```" end)
    string(SUBSTRING "${rest}" 0 ${end} code)
    file(WRITE ${out_file} "${code}")
endfunction()
extract_example(c 0 ${WORK_DIR}/readme/readme_example.c)
extract_example(c 1 ${WORK_DIR}/readme/readme_cipher.c)
extract_example(cpp 0 ${WORK_DIR}/readme/readme_example.cpp)

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component engine)
foreach(file include/kvat/at_protocol.h include/kvat/at_engine.h include/kvat/at_aes.h
             lib/pkgconfig/kvat.pc)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "${file} was not installed")
    endif()
endforeach()

# The version file as find_package evaluates it, for a request of major.minor.
set(version_file ${prefix}/lib/cmake/kvat/kvatConfigVersion.cmake)
function(compatible major minor out)
    set(PACKAGE_FIND_VERSION ${major}.${minor})
    set(PACKAGE_FIND_VERSION_MAJOR ${major})
    set(PACKAGE_FIND_VERSION_MINOR ${minor})
    set(PACKAGE_FIND_VERSION_PATCH 0)
    include(${version_file})
    set(${out} "${PACKAGE_VERSION_COMPATIBLE}" PARENT_SCOPE)
endfunction()
include(${version_file})
string(REPLACE "." ";" installed "${PACKAGE_VERSION}")
list(GET installed 0 installed_major)
list(GET installed 1 installed_minor)
compatible(${installed_major} ${installed_minor} same)
if(NOT same)
    message(FATAL_ERROR "${PACKAGE_VERSION} does not satisfy its own minor version")
endif()
# Before 1.0 an earlier minor version's interface is not this one's.
if(installed_major EQUAL 0 AND installed_minor GREATER 0)
    math(EXPR earlier "${installed_minor} - 1")
    compatible(0 ${earlier} older)
    if(older)
        message(FATAL_ERROR "${PACKAGE_VERSION} claims to satisfy a request for 0.${earlier}")
    endif()
endif()

set(extra_args)
if(BUILD_TYPE)
    list(APPEND extra_args -DCMAKE_BUILD_TYPE=${BUILD_TYPE})
endif()
if(TOOLCHAIN_FILE)
    # A cross toolchain searches packages only below its own root; point at this one directly.
    list(APPEND extra_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE}
         -Dkvat_DIR=${prefix}/lib/cmake/kvat)
endif()
run("configure" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${consumer_build} -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER}
    -DREADME_EXAMPLE=${WORK_DIR}/readme/readme_example.c
    -DREADME_CIPHER_EXAMPLE=${WORK_DIR}/readme/readme_cipher.c -DCIPHER_CHECK=${CIPHER_CHECK}
    ${extra_args})
run("build" ${CMAKE_COMMAND} --build ${consumer_build})
run("configure the C++ consumer" ${CMAKE_COMMAND} -S ${CXX_CONSUMER_DIR} -B ${cxx_consumer_build}
    -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    -DREADME_EXAMPLE=${WORK_DIR}/readme/readme_example.cpp ${extra_args})
run("build the C++ consumer" ${CMAKE_COMMAND} --build ${cxx_consumer_build})
file(GLOB consumer_program ${consumer_build}/kvat_consumer ${consumer_build}/kvat_consumer.exe)
if(NOT consumer_program)
    message(FATAL_ERROR "the consumer program was not built")
endif()
run("run" ${EMULATOR} ${consumer_program})
if(NOT last_output MATCHES "KVW-200 README.*consumer ok")
    message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()
