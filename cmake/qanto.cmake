# qanto_package(DEPS <targets...> [TEST_DEPS <targets...>])
#
# Declares the library of the package folder it is called from. The target is
# named after the folder below agent/internal (api/services/db ->
# qanto_api_services_db). Sources are the folder's *.cpp files; *_test.cpp
# files form the package's gtest binary, registered with ctest (label unit).
function(qanto_package)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/agent/internal ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" name "${rel}")
  set(target qanto_${name})

  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(sources "")
  set(tests "")
  foreach(f IN LISTS all_sources)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND tests ${f})
    else()
      list(APPEND sources ${f})
    endif()
  endforeach()

  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} PUBLIC ${P_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${target} INTERFACE ${P_DEPS})
  endif()

  if(tests)
    qanto_test(${target}_test SOURCES ${tests} DEPS ${target} ${P_TEST_DEPS})
  endif()
  set(QANTO_TARGET ${target} PARENT_SCOPE)
endfunction()

# With AddressSanitizer the element processes (a plain interpreter loading
# the instrumented runner module) preload the sanitizer's runtime, and the
# C++ library with it: the runtime finds the C++ exception functions it
# intercepts only in libraries loaded before it starts. The interpreter's own
# allocations left at exit are no leaks of the runner; a small quarantine of
# freed memory keeps the tests' memory figures those of the runner. The
# end-to-end tests get both in their environment, the gtest binaries that
# start element processes as definitions (qanto_element_preload).
set(QANTO_ELEMENT_PRELOAD "")
set(QANTO_ELEMENT_ASAN_OPTIONS "")
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=[^ ]*address")
  set(element_preload "")
  foreach(library libasan.so libstdc++.so)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND element_preload ${path})
  endforeach()
  list(JOIN element_preload ":" element_preload)
  set(QANTO_ELEMENT_PRELOAD "${element_preload}")
  set(QANTO_ELEMENT_ASAN_OPTIONS "detect_leaks=0:quarantine_size_mb=16")
endif()

# qanto_test(<name> SOURCES <files...> DEPS <targets...>): one gtest binary,
# each test case its own ctest test with the label unit.
function(qanto_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS unit TIMEOUT 120)
endfunction()

# qanto_element_preload(<test>): the gtest binary <test> starts element
# processes (see installer::testing::PreloadSanitizerForElements).
function(qanto_element_preload name)
  if(QANTO_ELEMENT_PRELOAD)
    target_compile_definitions(${name} PRIVATE QANTO_ELEMENT_PRELOAD="${QANTO_ELEMENT_PRELOAD}"
                                               QANTO_ELEMENT_ASAN_OPTIONS="${QANTO_ELEMENT_ASAN_OPTIONS}")
  endif()
endfunction()

# qanto_embed(<target> <namespace> [QUERIES] <files...>): makes the text of
# each file available as `std::string_view <namespace>::Get(std::string_view
# name)`, keyed by file name, in the header "<target>_<last namespace part>.h"
# (so one target may embed several sets). With QUERIES the files hold SQL
# statements, each after a line `-- name: <Name> :<one|many|exec>`, and the
# header also declares `inline constexpr <namespace>::Query k<Name>` for each.
function(qanto_embed target ns)
  cmake_parse_arguments(E "QUERIES" "" "" ${ARGN})
  string(REGEX REPLACE ".*::" "" leaf "${ns}")
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/${target}_${leaf}.cpp)
  set(out_h ${CMAKE_CURRENT_BINARY_DIR}/${target}_${leaf}.h)
  set(files "")
  foreach(f IN LISTS E_UNPARSED_ARGUMENTS)
    get_filename_component(f ${f} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND files ${f})
  endforeach()
  set(mode "")
  if(E_QUERIES)
    set(mode "--queries")
  endif()
  add_custom_command(
    OUTPUT ${out_cpp} ${out_h}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/embed.py ${mode} ${ns} ${out_h} ${out_cpp} ${files}
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed.py
    COMMENT "embedding files for ${target} (${leaf})")
  target_sources(${target} PRIVATE ${out_cpp} ${out_h})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
