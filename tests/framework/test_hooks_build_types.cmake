# Configures the project once per build type with TOVAN_UPDATE_TEST_HOOKS on and expects each to
# be refused: only Debug builds (the debug and sanitizer presets) may carry the hooks.
#
#   cmake -DSOURCE=<project> -DSCRATCH=<folder> -P test_hooks_build_types.cmake
foreach(build_type Release MinSizeRel RelWithDebInfo None "")
  set(folder "${SCRATCH}/hooks-${build_type}")
  file(REMOVE_RECURSE "${folder}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${folder}" -G Ninja
      "-DCMAKE_BUILD_TYPE=${build_type}" -DTOVAN_UPDATE_TEST_HOOKS=ON
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output
    TIMEOUT 120)
  file(REMOVE_RECURSE "${folder}")
  if(status EQUAL 0)
    message(FATAL_ERROR "A build of type \"${build_type}\" was configured with the update test hooks.")
  endif()
  string(REPLACE "\n" " " output "${output}")
  string(REGEX REPLACE " +" " " output "${output}")
  if(NOT output MATCHES "TOVAN_UPDATE_TEST_HOOKS is for ")
    message(FATAL_ERROR "A build of type \"${build_type}\" failed for another reason: ${output}")
  endif()
  message(STATUS "\"${build_type}\" refused")
endforeach()
