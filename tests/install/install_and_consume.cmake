# cmake -P script: install the engine component, configure, build and run the consumer.
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR GENERATOR C_COMPILER CXX_COMPILER)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "${var} is not set")
    endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
set(consumer_build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${what} failed (${result}):\n${out}\n${err}")
    endif()
    set(last_output "${out}" PARENT_SCOPE)
endfunction()

run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component engine)
foreach(file include/kvat/at_protocol.h include/kvat/at_engine.h)
    if(NOT EXISTS ${prefix}/${file})
        message(FATAL_ERROR "${file} was not installed")
    endif()
endforeach()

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
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} ${extra_args})
run("build" ${CMAKE_COMMAND} --build ${consumer_build})
file(GLOB consumer_program ${consumer_build}/kvat_consumer ${consumer_build}/kvat_consumer.exe)
if(NOT consumer_program)
    message(FATAL_ERROR "the consumer program was not built")
endif()
run("run" ${EMULATOR} ${consumer_program})
if(NOT last_output MATCHES "consumer ok")
    message(FATAL_ERROR "unexpected consumer output: ${last_output}")
endif()
