# Shared build settings and the helpers the package folders use:
#   strova_library(<name> SOURCES ... [DEPS ...])   one library per package folder
#   strova_test(<name> SOURCES ... [DEPS ...])      a GoogleTest executable run by CTest
#   strova_folder_package(...)                      a folder of parts, each with its test (below)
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
else()
  # The programs' allocator (src/platform/memory.cpp says why). A sanitizer
  # build keeps the sanitizer's own, which must see every block.
  pkg_check_modules(TCMALLOC REQUIRED IMPORTED_TARGET libtcmalloc_minimal)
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

# A package folder whose parts each have a file and a test of their own:
# its library is every .cpp that is not a test, and every *_test.cpp is a
# test program named <prefix>_<file>, so a new part needs no edit here.
#   strova_folder_package(<library> <prefix> DEPS ... TEST_DEPS ...)
function(strova_folder_package name prefix)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  strova_library(${name} SOURCES ${sources} DEPS ${ARG_DEPS})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(test_src IN LISTS tests)
    get_filename_component(stem ${test_src} NAME_WE)
    strova_test(${prefix}_${stem} SOURCES ${test_src} DEPS ${name} ${ARG_TEST_DEPS})
  endforeach()
endfunction()
