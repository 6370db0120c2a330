# Shared build settings and the helpers every folder uses to declare its
# libraries, unit tests, benchmarks and fuzz targets.

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()

add_compile_options(-Wall -Wextra)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # Coroutine frames of Asio awaitables trip this one spuriously on g++ 12.
  add_compile_options(-Wno-mismatched-new-delete)
endif()

# clang 14 cannot emit the -fsanitize=function prologue for split coroutine
# functions ("Cannot represent a difference across sections"), so that one
# check is left out of the fuzz build.
if(OVRY_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize=function -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(OVRY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

if(WIN32)
  # Cross build: the MinGW prefix holds static GnuTLS and nghttp3; Boost and
  # {fmt} come header-only from a folder that holds nothing else.
  # CMake 3.25's imported pkg-config targets carry only the shared link line,
  # so the static one (with Libs.private and Requires.private) is used here.
  pkg_check_modules(GNUTLS REQUIRED gnutls)
  pkg_check_modules(NGHTTP3 REQUIRED libnghttp3)
  set(OVRY_HEADER_ONLY_INCLUDE "${OVRY_WIN_HEADERS}" CACHE PATH "folder with boost/ and fmt/ only")
  add_library(ovry_thirdparty INTERFACE)
  target_include_directories(ovry_thirdparty SYSTEM INTERFACE ${OVRY_HEADER_ONLY_INCLUDE}
    ${GNUTLS_STATIC_INCLUDE_DIRS} ${NGHTTP3_STATIC_INCLUDE_DIRS})
  target_compile_definitions(ovry_thirdparty INTERFACE NGHTTP3_STATICLIB _WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE)
  target_link_directories(ovry_thirdparty INTERFACE ${GNUTLS_STATIC_LIBRARY_DIRS} ${NGHTTP3_STATIC_LIBRARY_DIRS})
  target_link_libraries(ovry_thirdparty INTERFACE ${GNUTLS_STATIC_LIBRARIES} ${NGHTTP3_STATIC_LIBRARIES}
    ws2_32 mswsock crypt32 ncrypt bcrypt iphlpapi userenv advapi32 shell32 user32 ole32)
  add_link_options(-static -static-libgcc -static-libstdc++)
  # scripts/test-windows.sh prints this list, so no exclusion goes unseen.
  function(_ovry_write_windows_excluded)
    get_property(excluded GLOBAL PROPERTY OVRY_WINDOWS_EXCLUDED)
    list(JOIN excluded "\n" text)
    file(WRITE ${CMAKE_BINARY_DIR}/windows-excluded-tests.txt "${text}")
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _ovry_write_windows_excluded)
else()
  pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
  pkg_check_modules(NGHTTP3 REQUIRED IMPORTED_TARGET libnghttp3)
  add_library(ovry_thirdparty INTERFACE)
  target_link_libraries(ovry_thirdparty INTERFACE PkgConfig::GNUTLS PkgConfig::NGHTTP3 Threads::Threads ${CMAKE_DL_LIBS})
endif()
target_compile_definitions(ovry_thirdparty INTERFACE
  FMT_HEADER_ONLY
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_JSON_NO_LIB BOOST_URL_NO_LIB BOOST_ALL_NO_LIB)

# ovry_add_library(<name> SOURCES ... [DEPS ...])
# Declares the library ovry_<name>; sources include headers as "<layer>/<file>.h".
function(ovry_add_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(ovry_${name} STATIC ${A_SOURCES})
  target_include_directories(ovry_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(ovry_${name} PUBLIC ovry_thirdparty ${A_DEPS})
endfunction()

# GoogleTest is built from Debian's sources so that the same copy serves the
# native and the MinGW build.
if(OVRY_TESTS AND NOT OVRY_FUZZ AND NOT TARGET gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endif()

# ovry_add_unit_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [LINUX_ONLY <why>])
# One test executable = one CTest entry. LINUX_ONLY tests are left out of the
# Windows build, and the configure step says so.
function(ovry_add_unit_test name)
  cmake_parse_arguments(A "" "LINUX_ONLY;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(WIN32 AND A_LINUX_ONLY)
    message(STATUS "excluded from the Windows build: ${name} (${A_LINUX_ONLY})")
    set_property(GLOBAL APPEND PROPERTY OVRY_WINDOWS_EXCLUDED "${name}: ${A_LINUX_ONLY}")
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  # tests/support holds fixtures shared by several test folders.
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gmock_main)
  add_test(NAME ${name} COMMAND ${name})
  set(labels unit ${A_LABELS})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${A_TIMEOUT}
    ENVIRONMENT "OVRY_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# ovry_add_bench(<name> SOURCES ... [LIBS ...])
function(ovry_add_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# ovry_add_fuzz(<name> SOURCES ... [LIBS ...]) — built only in the clang fuzz build.
function(ovry_add_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  # Address and undefined-behaviour checks come from the directory options.
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
  set_property(GLOBAL APPEND PROPERTY OVRY_FUZZ_TARGETS ${name})
endfunction()
