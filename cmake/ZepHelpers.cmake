# Helpers shared by every CMakeLists of the project.

# Adds every direct subfolder of the current folder that has a CMakeLists.txt,
# in name order, so new components need no edit of their parent.
function(zep_add_subdirectories)
  file(GLOB children RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT children)
  foreach(child ${children})
    get_filename_component(dir ${child} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# zep_test(NAME name LABELS l1 l2 SOURCES a.cpp b.cpp LIBS x y)
# One GoogleTest executable, registered with CTest as one test.
function(zep_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  # The tests' own code is built without optimisation in plain builds: it
  # is most of the build's compile time, and the libraries it tests keep the
  # build's optimisation (the sanitizer builds already run every test at -O0).
  if(NOT ZEP_SANITIZE AND NOT ZEP_FUZZ)
    target_compile_options(${T_NAME} PRIVATE -O0)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME} --gtest_brief=1)
  set_tests_properties(${T_NAME} PROPERTIES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    LABELS "${T_LABELS}")
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  else()
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# zep_bench(NAME name SOURCES ... LIBS ...): a Google Benchmark program; built
# only in plain (unsanitized) builds where the library is present.
function(zep_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT benchmark_FOUND OR ZEP_SANITIZE OR ZEP_FUZZ)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
endfunction()

# zep_fuzz(NAME name SOURCES ... LIBS ... [SEEDS dir] [RUNS n])
# With ZEP_FUZZ=ON (clang) a libFuzzer target, listed with its seeds for
# ./scripts/fuzz. Otherwise the same entry point is linked with a replay
# driver and run by CTest over its seeds and a batch of pseudo-random inputs
# (RUNS of them when given, for targets whose inputs are slow to try), so
# every fuzz target is exercised by the test suite.
function(zep_fuzz)
  cmake_parse_arguments(F "" "NAME;SEEDS;RUNS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  if(ZEP_FUZZ)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    set_property(GLOBAL APPEND PROPERTY ZEP_FUZZ_TARGETS "${F_NAME} ${F_SEEDS}")
  else()
    target_sources(${F_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
    set(args)
    if(F_SEEDS)
      set(args ${F_SEEDS})
    endif()
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${args})
    set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 300
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
    if(F_RUNS)
      set_tests_properties(${F_NAME} PROPERTIES ENVIRONMENT "ZEP_FUZZ_RUNS=${F_RUNS}")
    endif()
  endif()
endfunction()

# zep_test_under_flock_shim(TEST test MODE nfs|refuse FILTER gtest-filter
#                           [NAMES name-part,...] [LABELS l1 l2] [TIMEOUT s])
# Runs the tests of the executable TEST that FILTER selects once more, with
# the test-only flock shim (common/testing/shims/flock_shim.cpp) preloaded
# into it and every process it starts: MODE "nfs" makes the locks of regular
# files those of an NFS client (per process, EBADF for an exclusive lock on a
# descriptor not open for writing), "refuse" refuses them all (ENOLCK);
# NAMES limits that to the files whose paths hold one of the parts.
function(zep_test_under_flock_shim)
  cmake_parse_arguments(S "" "TEST;MODE;FILTER;NAMES;TIMEOUT" "LABELS" ${ARGN})
  set(name ${S_TEST}_under_flock_${S_MODE})
  add_test(NAME ${name} COMMAND ${S_TEST} --gtest_brief=1 --gtest_filter=${S_FILTER})
  set(environment "LD_PRELOAD=$<TARGET_FILE:zep_test_flock_shim>" "ZEP_TEST_FLOCK=${S_MODE}")
  if(S_NAMES)
    list(APPEND environment "ZEP_TEST_FLOCK_NAMES=${S_NAMES}")
  endif()
  set_tests_properties(${name} PROPERTIES
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/bin
    LABELS "${S_LABELS};flock_shim"
    ENVIRONMENT "${environment}"
    # The sanitizers' runtime would refuse a library preloaded ahead of it.
    ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::verify_asan_link_order=0")
  if(S_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${S_TIMEOUT})
  else()
    set_tests_properties(${name} PROPERTIES TIMEOUT 300)
  endif()
  add_dependencies(${S_TEST} zep_test_flock_shim)
endfunction()
