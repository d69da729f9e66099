# Compiler flags shared by every target, and the helpers that add tests and fuzz targets.

add_compile_options(-Wall -Wextra -Wno-missing-field-initializers)

if(QUIL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(QUIL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "QUIL_FUZZ needs clang (libFuzzer)")
  endif()
  # Libraries carry coverage for libFuzzer; the fuzz targets add the fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# quil_add_test(NAME SOURCES src... LIBS lib... [SANDBOX])
# One GoogleTest executable; each test case becomes one CTest test. SANDBOX tests run every case
# inside private mount and PID namespaces with fresh tmpfs folders (tests/support/sandbox.h).
function(quil_add_test name)
  cmake_parse_arguments(T "SANDBOX" "" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(QUIL_FUZZ)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} quil_test_support GTest::gtest GTest::gmock Threads::Threads)
  if(T_SANDBOX)
    target_link_libraries(${name} PRIVATE quil_test_sandbox_main)
  else()
    target_link_libraries(${name} PRIVATE GTest::gtest_main)
  endif()
  # The listing of a test program at build time may take long on a busy machine.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 PROPERTIES ${T_PROPERTIES})
endfunction()

# quil_add_fuzzer(NAME SOURCES src... LIBS lib... [CORPUS dir])
# In a QUIL_FUZZ build: the libFuzzer executable. In the test build: a CTest test that runs the
# executable of QUIL_FUZZ_DIR for QUIL_FUZZ_SECONDS seconds.
function(quil_add_fuzzer name)
  cmake_parse_arguments(F "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(QUIL_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  elseif(QUIL_FUZZ_DIR)
    set(corpus_dir ${CMAKE_BINARY_DIR}/fuzz-corpus/${name})
    file(MAKE_DIRECTORY ${corpus_dir})
    set(seed_args)
    if(F_CORPUS)
      list(APPEND seed_args ${F_CORPUS})
    endif()
    add_test(NAME ${name}
             COMMAND ${QUIL_FUZZ_DIR}/${name} -max_total_time=${QUIL_FUZZ_SECONDS} -rss_limit_mb=2048
                     -print_final_stats=0 ${corpus_dir} ${seed_args})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
endfunction()
