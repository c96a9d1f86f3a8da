# Build conventions shared by every folder of the tree.

if(SONORAK_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SONORAK_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  set(SONORAK_BUILD_TESTS OFF)
  set(SONORAK_BENCH OFF)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1)
  add_link_options(-fsanitize=address,undefined)
else()
  set(SONORAK_BUILD_TESTS ${BUILD_TESTING})
endif()

if(SONORAK_SANITIZE)
  set(SONORAK_BENCH OFF)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=address,undefined)
endif()

option(SONORAK_TSAN "Build with ThreadSanitizer (scripts/tsan)" OFF)
if(SONORAK_TSAN)
  if(SONORAK_SANITIZE OR SONORAK_FUZZ)
    message(FATAL_ERROR "SONORAK_TSAN cannot be combined with SONORAK_SANITIZE or SONORAK_FUZZ")
  endif()
  set(SONORAK_BENCH OFF)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -g)
  add_link_options(-fsanitize=thread)
endif()

option(SONORAK_COVERAGE "Build with clang's source-based coverage (scripts/coverage)" OFF)
if(SONORAK_COVERAGE)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "SONORAK_COVERAGE needs clang (CC=clang CXX=clang++)")
  endif()
  if(SONORAK_SANITIZE OR SONORAK_FUZZ OR SONORAK_TSAN)
    message(FATAL_ERROR "SONORAK_COVERAGE cannot be combined with the sanitizer or fuzz builds")
  endif()
  set(SONORAK_BENCH OFF)
  add_compile_options(-fprofile-instr-generate -fcoverage-mapping)
  add_link_options(-fprofile-instr-generate)
endif()

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "Build type" FORCE)
endif()

# Warnings for the project's own code (not for generated or third-party sources).
set(SONORAK_WARNINGS -Wall -Wextra -Werror)

# Tests keep out of the user's own folders: a home, XDG folders and runtime folder of their own under
# the build folder, and a session bus address of their own on which nothing listens, so that nothing
# they start writes the user's home (Qt's file dialog keeps its history in XDG_CONFIG_HOME; a
# program that finds no bus on an X display starts one and notes it in ~/.dbus). Tests that need a
# bus start their own (tools/democard/demo.sh).
set(SONORAK_TEST_HOME ${PROJECT_BINARY_DIR}/test-home)
file(MAKE_DIRECTORY ${SONORAK_TEST_HOME}/.config ${SONORAK_TEST_HOME}/.cache ${SONORAK_TEST_HOME}/.local/share
     ${SONORAK_TEST_HOME}/.local/state ${SONORAK_TEST_HOME}/runtime)
file(CHMOD ${SONORAK_TEST_HOME} ${SONORAK_TEST_HOME}/runtime
     PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(SONORAK_TEST_ENVIRONMENT
    "HOME=${SONORAK_TEST_HOME}" "XDG_CONFIG_HOME=${SONORAK_TEST_HOME}/.config"
    "XDG_CACHE_HOME=${SONORAK_TEST_HOME}/.cache" "XDG_DATA_HOME=${SONORAK_TEST_HOME}/.local/share"
    "XDG_STATE_HOME=${SONORAK_TEST_HOME}/.local/state" "XDG_RUNTIME_DIR=${SONORAK_TEST_HOME}/runtime"
    "DBUS_SESSION_BUS_ADDRESS=unix:path=${SONORAK_TEST_HOME}/runtime/no-bus")

# sonorak_library(<target> [SOURCES <files>...] [DEPS <libs>...] [PUBLIC_DEPS <libs>...])
# A static library of one folder. Without SOURCES it takes every *.cpp and *.c directly in the
# folder; includes are written from the repository root.
function(sonorak_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PUBLIC_DEPS" ${ARGN})
  if(NOT ARG_SOURCES)
    file(GLOB ARG_SOURCES CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "sonorak_library(${target}): ${CMAKE_CURRENT_SOURCE_DIR} has no sources")
  endif()
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_compile_options(${target} PRIVATE ${SONORAK_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_DEPS})
endfunction()

# sonorak_tests([DIR <folder>] LIBS <libs>...)
# One GoogleTest program per tests/<name>_test.cpp, registered with CTest as <folder>.<name>.
# Files tests/*_util.cpp are shared helpers linked into every test program of the folder.
function(sonorak_tests)
  if(NOT SONORAK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "DIR;TIMEOUT" "LIBS" ${ARGN})
  if(NOT ARG_DIR)
    set(ARG_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(RELATIVE_PATH prefix ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "_" prefix "${prefix}")
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  file(GLOB utils CONFIGURE_DEPENDS ${ARG_DIR}/*_util.cpp)
  # The shared helpers are compiled once for the folder, not once per test program.
  set(util_objects "")
  if(utils)
    add_library(${prefix}_test_utils OBJECT ${utils})
    target_compile_options(${prefix}_test_utils PRIVATE ${SONORAK_WARNINGS})
    target_include_directories(${prefix}_test_utils PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${prefix}_test_utils PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest Threads::Threads)
    set(util_objects $<TARGET_OBJECTS:${prefix}_test_utils>)
  endif()
  foreach(test_src ${tests})
    get_filename_component(name ${test_src} NAME_WE)
    set(exe ${prefix}_${name})
    add_executable(${exe} ${test_src} ${util_objects})
    target_compile_options(${exe} PRIVATE ${SONORAK_WARNINGS})
    target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
    target_link_libraries(${exe} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tests)
    add_test(NAME ${prefix}.${name} COMMAND ${exe}
             WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
    set_tests_properties(${prefix}.${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT}
      ENVIRONMENT "SONORAK_SOURCE_DIR=${PROJECT_SOURCE_DIR};SONORAK_BINARY_DIR=${PROJECT_BINARY_DIR};QT_QPA_PLATFORM=offscreen;${SONORAK_TEST_ENVIRONMENT}")
  endforeach()
endfunction()

# sonorak_fuzz(<name> SOURCES <files>... LIBS <libs>...)
# A libFuzzer target, built only in the SONORAK_FUZZ configuration; `ninja fuzz` builds them all.
if(SONORAK_FUZZ AND NOT TARGET fuzz)
  add_custom_target(fuzz)
endif()
function(sonorak_fuzz name)
  if(NOT SONORAK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(fuzz_${name} ${ARG_SOURCES})
  target_compile_options(fuzz_${name} PRIVATE ${SONORAK_WARNINGS})
  target_include_directories(fuzz_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(fuzz_${name} PRIVATE ${ARG_LIBS})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
  add_dependencies(fuzz fuzz_${name})
endfunction()

# sonorak_bench(<name> SOURCES <files>... LIBS <libs>...)
function(sonorak_bench name)
  if(NOT SONORAK_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(bench_${name} ${ARG_SOURCES})
  target_compile_options(bench_${name} PRIVATE ${SONORAK_WARNINGS})
  target_include_directories(bench_${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(bench_${name} PRIVATE ${ARG_LIBS} benchmark::benchmark)
  set_target_properties(bench_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bench)
endfunction()
