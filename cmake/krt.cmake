# Settings shared by every target of one architecture's build.
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)

# Every binary stands alone: no libstdc++/libgcc/winpthread DLLs beside it.
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS "${CMAKE_${kind}_LINKER_FLAGS} -static -static-libgcc -static-libstdc++")
endforeach()

# Each architecture has its own output folder; the driver keeps its file name
# krtasio.dll in both, as registration looks the module up by that name.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib)

add_compile_definitions(UNICODE _UNICODE NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# Headers are included by their path from the top of the tree
# ("shared/product.h"), but there is no include directory for the whole tree:
# each folder gets an include root of its own in the build tree, holding only
# a link to that folder, and a target sees the roots it is given and those of
# the libraries it links (PUBLIC/INTERFACE). So an include across the
# architecture, such as the shared library including the driver, does not
# build (tests/boundaries checks that it stays so).
#   krt_include(<target> PUBLIC|PRIVATE|INTERFACE <folder>...)
function(krt_include target scope)
  foreach(folder ${ARGN})
    string(REPLACE "/" "_" name "${folder}")
    set(root ${CMAKE_BINARY_DIR}/include/${name})
    set(link ${root}/${folder})
    set(target_folder ${PROJECT_SOURCE_DIR}/${folder})
    set(current "")
    if(IS_SYMLINK ${link})
      file(READ_SYMLINK ${link} current)
    endif()
    if(NOT current STREQUAL target_folder)
      # A build folder reused from another checkout points here afresh.
      get_filename_component(parent ${link} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(REMOVE ${link})
      file(CREATE_LINK ${target_folder} ${link} SYMBOLIC)
    endif()
    target_include_directories(${target} ${scope} ${root})
  endforeach()
endfunction()

# The Wine prefix the tests run in; scripts/test creates it.
set(KRT_WINEPREFIX "${CMAKE_BINARY_DIR}/../wineprefix" CACHE PATH "Wine prefix for tests")
set(KRT_TIMEOUT_SCALE 1 CACHE STRING "Factor on every test's time limit")
set(KRT_WINE_RUN "${PROJECT_SOURCE_DIR}/cmake/wine-run")

# Project code: warnings on and fatal. Third-party code (googletest) does not get this.
function(krt_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-cast-function-type)
endfunction()

# A DLL with a .def file. On i686 the stdcall entry points are exported under
# their undecorated names, as Windows looks them up.
function(krt_dll target)
  cmake_parse_arguments(ARG "" "DEF;SUFFIX" "SOURCES;LIBS" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES} ${ARG_DEF})
  set_target_properties(${target} PROPERTIES PREFIX "")
  if(ARG_SUFFIX)
    set_target_properties(${target} PROPERTIES SUFFIX "${ARG_SUFFIX}")
  endif()
  if(KRT_ARCH STREQUAL "i686")
    target_link_options(${target} PRIVATE -Wl,--enable-stdcall-fixup)
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS})
  krt_strict(${target})
endfunction()

# A test executable run under Wine by CTest. Exit code 77 means "skipped"
# (the launcher's answer when this machine cannot run the architecture).
# Every suite is labelled `unit` (objects linked in and driven in process,
# `ctest -L unit` is the quick loop) unless it says LABELS system (the
# programs in processes of their own, against the registered driver or the
# installed simulated device). LABELS paced marks the suites that stream
# against the clock and judge the pace: the 32-bit guest runs them with qemu
# at real-time priority (scripts/guest/lib.sh).
function(krt_test name)
  cmake_parse_arguments(ARG "NO_GTEST_MAIN;REALTIME" "TIMEOUT" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
  # Every test program fails when any of its threads dies of an exception.
  add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/crash_exit.cpp)
  if(ARG_NO_GTEST_MAIN)
    target_link_libraries(${name} PRIVATE gtest gmock ${ARG_LIBS})
  else()
    target_link_libraries(${name} PRIVATE gtest_main gmock ${ARG_LIBS})
  endif()
  krt_strict(${name})
  # gtest's EXPECT macros expand to an if/else; a one-line `if (x) EXPECT_...`
  # is fine and common in tables of cases.
  target_compile_options(${name} PRIVATE -Wno-dangling-else)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  add_test(NAME ${name}.${KRT_ARCH}
           COMMAND ${KRT_WINE_RUN} ${KRT_ARCH} $<TARGET_FILE:${name}>)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(NOT "system" IN_LIST ARG_LABELS)
    list(APPEND ARG_LABELS unit)
  endif()
  # Emulated 32-bit runs (the 32-bit guest, scripts/guest/lib.sh) are many times slower.
  math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${KRT_TIMEOUT_SCALE}")
  set_tests_properties(${name}.${KRT_ARCH} PROPERTIES
    SKIP_RETURN_CODE 77
    TIMEOUT ${ARG_TIMEOUT}
    LABELS "${KRT_ARCH};${ARG_LABELS}"
    ENVIRONMENT "WINEPREFIX=${KRT_WINEPREFIX};KRT_BIN=${CMAKE_BINARY_DIR}/bin;KRT_SOURCE=${PROJECT_SOURCE_DIR};KRT_TIME_SCALE=${KRT_TIMEOUT_SCALE}")
  if(ARG_REALTIME)
    # Streaming suites run at real-time priority when root (cmake/wine-run).
    set_property(TEST ${name}.${KRT_ARCH} APPEND PROPERTY ENVIRONMENT "KRT_REALTIME=1")
  endif()
endfunction()

# ---- The product's version, one for every binary (project() in CMakeLists.txt)
set(KRT_COMPANY "KORU")
set(KRT_PRODUCT_NAME "KORU T Series High Performance ASIO Driver")
set(KRT_COPYRIGHT "Copyright (C) KORU. All rights reserved.")
# krt_version.h for code that shows the version; version.txt for the setup
# program's build (scripts/package), which runs outside CMake.
set(KRT_GENERATED_INCLUDE ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${KRT_GENERATED_INCLUDE}/krt_version.h @ONLY)
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/version.txt CONTENT "${PROJECT_VERSION}\n")

# Gives a shipped binary its version resource: file and product version,
# company, product name, description, copyright.
#   krt_version_resource(<target> APP|DLL "<description>")
function(krt_version_resource target kind description)
  get_target_property(suffix ${target} SUFFIX)
  if(NOT suffix)
    if(kind STREQUAL "APP")
      set(suffix ".exe")
    else()
      set(suffix ".dll")
    endif()
  endif()
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  set(KRT_VERSION_FILETYPE VFT_${kind})
  set(KRT_VERSION_DESCRIPTION "${description}")
  set(KRT_VERSION_INTERNAL "${output_name}")
  set(KRT_VERSION_FILENAME "${output_name}${suffix}")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
