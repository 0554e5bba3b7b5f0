# cmake -DGENERATOR=<program> -DEXPECTED=<file> -DOUTPUT=<scratch file> -P compare_output.cmake
# Fails unless the program's standard output is byte for byte the expected file.
execute_process(COMMAND ${GENERATOR} OUTPUT_FILE ${OUTPUT} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${GENERATOR} failed: ${status}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${EXPECTED}
                RESULT_VARIABLE differs)
if(NOT differs EQUAL 0)
    message(FATAL_ERROR "${EXPECTED} is not what ${GENERATOR} writes (see ${OUTPUT})")
endif()
