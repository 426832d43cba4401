# Both programs answer --version with "<name> <version>" on standard output and exit status 0.
# cmake -DPATCH=<corvane-patch> -DPATCHER=<corvane-patcher> -DVERSION=<x.y.z> -P version_check.cmake
foreach(pair "corvane-patch;${PATCH}" "corvane-patcher;${PATCHER}")
    list(GET pair 0 name)
    list(GET pair 1 program)
    execute_process(COMMAND ${program} --version OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT out STREQUAL "${name} ${VERSION}\n" OR NOT err STREQUAL "")
        message(FATAL_ERROR "${program} --version gave status ${status}, output \"${out}\", errors \"${err}\"")
    endif()
endforeach()
message(STATUS "corvane-patch and corvane-patcher print version ${VERSION}")
