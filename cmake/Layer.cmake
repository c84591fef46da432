# palvoran_layer(<name> [DEPS libs...] [TEST_DEPS libs...] [TEST_LABELS labels...])
#
# One static library per folder: every *.cpp of the folder except *_test.cpp,
# *_fuzz.cpp and *_bench.cpp. Beside it:
#   <name>_tests   all *_test.cpp, GoogleTest, registered with ctest (label <name>,
#                  or TEST_LABELS when given)
#   <stem>         one libFuzzer target per *_fuzz.cpp (PALVORAN_FUZZ builds only),
#                  run as a test for PALVORAN_FUZZ_SECONDS (label fuzz)
#   <stem>         one Google Benchmark program per *_bench.cpp (not a test)
# Files are globbed so that adding a file to a layer needs no edit here.
function(palvoran_layer name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;TEST_LABELS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} Threads::Threads)

  if(PALVORAN_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/*_fuzz.cpp)
    foreach(f ${fuzzers})
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_link_libraries(${stem} PRIVATE ${name})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${stem}_corpus)
      file(MAKE_DIRECTORY ${corpus})
      set(seeds "")
      if(EXISTS ${dir}/fuzz_seeds/${stem})
        set(seeds ${dir}/fuzz_seeds/${stem})
      endif()
      add_test(NAME ${stem}
               COMMAND ${stem} -max_total_time=${PALVORAN_FUZZ_SECONDS} -rss_limit_mb=2048
                       -timeout=10 ${corpus} ${seeds})
      set_tests_properties(${stem} PROPERTIES LABELS fuzz)
    endforeach()
    return()
  endif()

  if(BUILD_TESTING)
    file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
    if(tests)
      add_executable(${name}_tests ${tests})
      target_link_libraries(${name}_tests PRIVATE ${name} ${ARG_TEST_DEPS}
                            GTest::gmock GTest::gtest_main)
      target_compile_definitions(${name}_tests PRIVATE
        PALVORAN_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
        PALVORAN_BINARY_DIR="${PROJECT_BINARY_DIR}")
      # One label per layer: the layer's name, or its TEST_LABELS (tsan: the
      # layers whose tests CI also runs under ThreadSanitizer).
      set(label ${name})
      if(ARG_TEST_LABELS)
        set(label ${ARG_TEST_LABELS})
      endif()
      gtest_discover_tests(${name}_tests
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS ${label} TIMEOUT 300)
    endif()
    if(benchmark_FOUND)
      file(GLOB benches CONFIGURE_DEPENDS ${dir}/*_bench.cpp)
      foreach(b ${benches})
        get_filename_component(stem ${b} NAME_WE)
        add_executable(${stem} ${b})
        target_link_libraries(${stem} PRIVATE ${name} benchmark::benchmark)
      endforeach()
    endif()
  endif()
endfunction()
