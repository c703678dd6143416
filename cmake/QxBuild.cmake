# Project-wide compile settings and helpers for libraries, tests,
# benchmarks and fuzz targets.

add_compile_options(-Wall -Wextra)
if(QX_WERROR)
  add_compile_options(-Werror)
endif()
add_compile_definitions(_GNU_SOURCE)

if(QX_M32)
  add_compile_options(-m32)
  add_link_options(-m32)
endif()

if(QX_SANITIZE)
  add_compile_options(-fsanitize=${QX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${QX_SANITIZE})
  if(QX_SANITIZE MATCHES "address")
    # One real allocation per pool request, so overruns inside pooled
    # memory are seen.
    add_compile_definitions(DS_MEMPOOL_DEBUG=1)
  endif()
endif()

if(QX_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(DS_MEMPOOL_DEBUG=1)
endif()

# qx_add_library(name SOURCES ... DEPS ... [PUBLIC_INCLUDE dir])
function(qx_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${QX_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
  # Nothing leaks out of libqxui into the JVM but its JNI exports.
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden
                                           C_VISIBILITY_PRESET hidden
                                           VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# Every test row runs through tests/support/own_tmp.sh: a TMPDIR of its own
# that must be empty when the row ends, so that a row that leaks fails
# itself and what a row killed at its time limit left is told apart.
get_filename_component(QX_OWN_TMP ${CMAKE_CURRENT_LIST_DIR}/../tests/support/own_tmp.sh ABSOLUTE)

# qx_add_command_test(name COMMAND cmd...): add_test(NAME name COMMAND
# cmd...) run through own_tmp.sh. Name targets by $<TARGET_FILE:...>.
function(qx_add_command_test name)
  cmake_parse_arguments(A "" "" "COMMAND" ${ARGN})
  add_test(NAME ${name} COMMAND ${QX_OWN_TMP} --name ${name} ${A_COMMAND})
endfunction()

# qx_add_test(name SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
# A GoogleTest executable whose tests are listed to CTest one by one.
# Label "threaded" marks tests that also run under ThreadSanitizer;
# label "root" marks tests that need root and namespaces.
function(qx_add_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(QX_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE QX_TESTS_DIR="${QX_TESTS_DIR}"
                                             QX_SOURCE_DIR="${QX_SOURCE_DIR}")
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # gtest_discover_tests runs the listing and each test through the
  # target's "emulator": here own_tmp.sh, which names the row after its
  # --gtest_filter.
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR ${QX_OWN_TMP})
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT}
                       DISCOVERY_TIMEOUT 60)
endfunction()

# qx_add_bench(name SOURCES ... DEPS ...): a Google Benchmark binary (the
# release build only). Its smoke run (`name --smoke`, see bench/bench_run.h)
# is a CTest test labelled "bench", so the test command runs it; the full,
# gated run is scripts/bench.sh's.
function(qx_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QX_BENCH)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark)
  qx_add_command_test(${name}_smoke COMMAND $<TARGET_FILE:${name}> --smoke)
  set_tests_properties(${name}_smoke PROPERTIES LABELS bench TIMEOUT 120)
endfunction()

# qx_add_fuzzer(name SOURCES ... DEPS ...): a libFuzzer target, built only
# in the fuzz build. Its seed corpus lives in fuzz/<name>/.
function(qx_add_fuzzer name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT QX_FUZZ)
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
endfunction()

# qx_module(name DEPS ... [TEST_DEPS ...]): the library of one folder of the
# layout, built from its *.cpp files, plus
#   tests/*_test.cpp      one GoogleTest binary each ("*_mt_test.cpp" are
#                         threaded and also run under ThreadSanitizer;
#                         "*_root_test.cpp" need root and namespaces;
#                         "*_slow_test.cpp" take 30 s or more, label "slow")
#   fuzz/fuzz_*.cpp       one libFuzzer target each (fuzz build only)
# EXCLUDE names sources of the folder that another target builds.
function(qx_module name)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(x ${A_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  qx_add_library(${name} SOURCES ${srcs} DEPS ${A_DEPS})

  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(tn ${t} NAME_WE)
    # One label per test: gtest_discover_tests cannot carry a list.
    set(labels ${name})
    if(tn MATCHES "_mt_test$")
      set(labels threaded)
    elseif(tn MATCHES "_root_test$")
      set(labels root)
    elseif(tn MATCHES "_slow_test$")
      set(labels slow)
    endif()
    qx_add_test(${name}_${tn} SOURCES ${t} DEPS ${name} ${A_TEST_DEPS} LABELS ${labels})
  endforeach()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/fuzz_*.cpp)
  foreach(f ${fuzzers})
    get_filename_component(fn ${f} NAME_WE)
    qx_add_fuzzer(${fn} SOURCES ${f} DEPS ${name} ${A_TEST_DEPS})
  endforeach()
endfunction()

# qx_add_netns_test(name COMMAND cmd... [OPTIONS rig options...] [TIMEOUT s])
# A test that runs inside the end-to-end namespaces: tests/netns/run_in_netns
# brings them up (OPTIONS: --variant, --route-intranet, --services, proxy
# credentials), runs the command in the client's network and mount
# namespaces with QX_NETNS_* set, and tears them down. Needs root (label
# "root"; skipped without it, a failure under CI=true).
function(qx_add_netns_test name)
  cmake_parse_arguments(A "" "TIMEOUT" "COMMAND;OPTIONS" ${ARGN})
  if(QX_FUZZ)
    return()
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  qx_add_command_test(${name} COMMAND ${QX_TESTS_DIR}/netns/run_in_netns ${A_OPTIONS} -- ${A_COMMAND})
  set_tests_properties(${name} PROPERTIES LABELS root SKIP_RETURN_CODE 77 TIMEOUT ${A_TIMEOUT})
endfunction()
