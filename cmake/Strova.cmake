# Shared build settings and the two helpers every package folder uses:
#   strova_library(<name> SOURCES ... [DEPS ...])   one library per package folder
#   strova_test(<name> SOURCES ... [DEPS ...])      a GoogleTest executable run by CTest
include(GoogleTest)
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

set(STROVA_WARNINGS -Wall -Wextra)
if(STROVA_WERROR)
  list(APPEND STROVA_WARNINGS -Werror)
endif()

if(STROVA_SANITIZE)
  # GCC 12 reports false maybe-uninitialized warnings inside libstdc++
  # (std::regex, std::function) once ASan instruments them.
  list(APPEND STROVA_WARNINGS -Wno-maybe-uninitialized)
  # -fno-sanitize=enum: gRPC carries status codes in grpc::StatusCode, whose
  # enumerators cover gRPC's own codes only, while services also answer with
  # application codes (1001); gRPC's header templates copy such statuses.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=enum -fno-omit-frame-pointer
    -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()

function(strova_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${STROVA_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

function(strova_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${STROVA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main Threads::Threads)
  # Discovery runs when the tests run, not after each link, so a sanitizer
  # build does not execute every test binary twice.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300)
endfunction()
