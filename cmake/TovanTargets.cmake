# Compile settings shared by the project's own targets. Third-party code never gets these.
function(tovan_target_settings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# One test executable per module; tests are discovered when ctest runs, so that discovery
# happens inside the same environment (display, session bus) as the tests themselves.
function(tovan_add_test_executable target)
  add_executable(${target} ${ARGN})
  tovan_target_settings(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "TOVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR};TOVAN_SHARED_DIR=${PROJECT_SOURCE_DIR}/../shared")
endfunction()
