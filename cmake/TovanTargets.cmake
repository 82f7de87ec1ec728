# Compile settings shared by the project's own targets. Third-party code never gets these.
function(tovan_target_settings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror
    # GCC 12 at -O3 reports -Wrestrict for `"literal" + std::string&&` (GCC bug 105329) and
    # -Wmaybe-uninitialized inside nested std::optional once the standard library is inlined;
    # both are the compiler's false positives: the first is silenced, the second stays a warning.
    $<$<AND:$<CXX_COMPILER_ID:GNU>,$<VERSION_LESS:$<CXX_COMPILER_VERSION>,13>>:-Wno-restrict -Wno-error=maybe-uninitialized>)
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
endfunction()

# Outside conformance data (the URL Standard's cases) lies in shared/ beside the checkout.
set(TOVAN_SHARED_DIR "${PROJECT_SOURCE_DIR}/../shared" CACHE PATH "The folder that holds testdata/")

# One test executable per module; tests are discovered when ctest runs, so that discovery
# happens inside the same environment (display, session bus) as the tests themselves.
# Usage: tovan_add_test_executable(<target> <sources>... [ENVIRONMENT <NAME=value>...])
function(tovan_add_test_executable target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "ENVIRONMENT")
  add_executable(${target} ${arg_UNPARSED_ARGUMENTS})
  tovan_target_settings(${target})
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main)
  set(environment "TOVAN_SOURCE_DIR=${PROJECT_SOURCE_DIR}" "TOVAN_SHARED_DIR=${TOVAN_SHARED_DIR}"
    ${arg_ENVIRONMENT})
  # gtest_discover_tests (CMake 3.25) expands the PROPERTIES list several times before the
  # tests' set_tests_properties sees it; unescaped, ENVIRONMENT would keep only its first entry.
  string(REPEAT "\\" 7 escape)
  list(JOIN environment "${escape};" environment)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "${environment}")
endfunction()
