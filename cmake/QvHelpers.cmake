# Shared build rules of the deliverables, their tests, fuzz targets and
# benchmarks. Sources are globbed per folder so that a new file needs no
# edit of a shared list.

set(QV_COMPANY_NAME "Quorvane")
set(QV_PRODUCT_NAME "Talvo Agent")
set(QV_COPYRIGHT "Copyright (C) 2026 Quorvane")

# qv_version_note(TARGET DESCRIPTION)
# Stamps the deliverable with its version note: the version strings that
# the file-version reader finds in the file (for code pages 1200 and 1252,
# language 1033).
function(qv_version_note TARGET DESCRIPTION)
  get_target_property(_type ${TARGET} TYPE)
  if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY")
    set(_file "lib${TARGET}.so")
  else()
    set(_file "${TARGET}")
  endif()
  set(_ver "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(_entries
    "FileVersion=${_ver}" "ProductVersion=${_ver}" "CompanyName=${QV_COMPANY_NAME}"
    "FileDescription=${DESCRIPTION}" "InternalName=${TARGET}"
    "LegalCopyright=${QV_COPYRIGHT}" "OriginalFileName=${_file}"
    "ProductName=${QV_PRODUCT_NAME}")
  set(_desc "")
  foreach(_table 040904b0 040904e4)
    foreach(_e ${_entries})
      string(APPEND _desc "\"\\\\StringFileInfo\\\\${_table}\\\\${_e}\\0\" ")
    endforeach()
  endforeach()
  set(QV_NOTE_DESC "${_desc}")
  set(QV_NOTE_TARGET ${TARGET})
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_version_note.c)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/VersionNote.c.in ${_out} @ONLY)
  target_sources(${TARGET} PRIVATE ${_out})
endfunction()

# qv_shared_library(NAME MACRO <EXPORT_MACRO_PREFIX> [DESCRIPTION text] [LINKS ...])
# Builds the .cpp files of the current folder into a shared library.
function(qv_shared_library NAME)
  cmake_parse_arguments(ARG "" "MACRO;DESCRIPTION" "LINKS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${NAME} SHARED ${_src})
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION ${NAME})
  endif()
  qv_version_note(${NAME} "${ARG_DESCRIPTION}")
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${NAME} PRIVATE ${ARG_MACRO}_BUILD)
  target_link_libraries(${NAME} PUBLIC ${ARG_LINKS})
  set_target_properties(${NAME} PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endfunction()

# qv_tests(LABEL [LINKS ...])
# One GoogleTest program per library from tests/*.cpp, each test labelled
# with the deliverable's name so that `ctest -L NAME` runs them alone.
function(qv_tests LABEL)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT _src)
    return()
  endif()
  set(_exe ${LABEL}_tests)
  add_executable(${_exe} ${_src})
  target_link_libraries(${_exe} PRIVATE ${ARG_LINKS} qv_testsupport GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${_exe}
    PROPERTIES LABELS ${LABEL}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
endfunction()

# qv_fuzzers([LINKS ...])
# One libFuzzer program per tests/fuzz/*.cpp, built only with QV_FUZZ.
function(qv_fuzzers)
  if(NOT QV_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/*.cpp)
  foreach(_f ${_src})
    get_filename_component(_name ${_f} NAME_WE)
    add_executable(${_name} ${_f})
    target_link_libraries(${_name} PRIVATE ${ARG_LINKS})
    target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
  endforeach()
endfunction()

# qv_benchmark(NAME SOURCES ... LINKS ...)
function(qv_benchmark NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${ARG_LINKS} benchmark::benchmark Threads::Threads)
endfunction()
