# The Windows cross-build's dependencies. Debian ships no mingw builds of Boost, OpenSSL, libcurl or libpng;
# the header-only libraries are platform-neutral and compile for Windows from the build machine's own
# headers. A folder in the build tree exposes exactly those three (never all of /usr/include, whose C
# library headers would shadow mingw's).
set(QM_GUI OFF CACHE BOOL "Build the window program (GTK, WebKitGTK)" FORCE)
set(QM_BENCH OFF CACHE BOOL "Build the benchmarks" FORCE)

set(QM_HOST_INCLUDE /usr/include CACHE PATH "Build machine's header folder holding boost/, nlohmann/ and fmt/")
set(qm_win_include ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${qm_win_include})
foreach(lib IN ITEMS boost nlohmann fmt)
  if(NOT EXISTS ${QM_HOST_INCLUDE}/${lib})
    message(FATAL_ERROR "${QM_HOST_INCLUDE}/${lib} is missing: install Debian's headers (scripts/setup)")
  endif()
  file(CREATE_LINK ${QM_HOST_INCLUDE}/${lib} ${qm_win_include}/${lib} SYMBOLIC)
endforeach()

# Windows 10 is the oldest system served; the wide-character ("W") APIs are the ones used.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN
  # localtime_r and gmtime_r, which mingw offers under the POSIX name.
  _POSIX_THREAD_SAFE_FUNCTIONS=200112L)

add_library(qm_host_headers INTERFACE)
target_include_directories(qm_host_headers SYSTEM INTERFACE ${qm_win_include})

add_library(fmt::fmt INTERFACE IMPORTED)
target_link_libraries(fmt::fmt INTERFACE qm_host_headers)
target_compile_definitions(fmt::fmt INTERFACE FMT_HEADER_ONLY)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_link_libraries(nlohmann_json::nlohmann_json INTERFACE qm_host_headers)

add_library(Boost::headers INTERFACE IMPORTED)
target_link_libraries(Boost::headers INTERFACE qm_host_headers ws2_32 mswsock)
# Boost.System and Boost.Asio stay header-only; Asio's Windows headers expect the newest socket API.
target_compile_definitions(Boost::headers INTERFACE BOOST_ALL_NO_LIB BOOST_ASIO_NO_DEPRECATED)

# Tests run under Wine with a prefix of their own inside the build tree (created on first use).
find_program(QM_WINE NAMES wine wine64)
set(QM_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${CMAKE_CURRENT_LIST_DIR}/wine-run.in ${CMAKE_BINARY_DIR}/wine-run @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run)

# GoogleTest built from Debian's sources (package googletest) with the cross compiler.
macro(qm_windows_gtest)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # Its own CMake names the targets GTest::gtest, GTest::gmock, GTest::gtest_main.
  foreach(t IN ITEMS gtest gmock gtest_main gmock_main)
    target_compile_options(${t} PRIVATE -w)
  endforeach()
endmacro()
