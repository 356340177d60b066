# Build rules of the deliverables, their tests, fuzz targets and
# benchmarks. Sources are globbed per folder so that a new file needs no
# edit of a shared list.
#
# Each deliverable compiles its sources once (NAME_objects, an object
# library) and links them into the deliverable and into its test program,
# so tests reach internal classes without exports.

set(QV_COMPANY_NAME "Quorvane")
set(QV_PRODUCT_NAME "Talvo Agent")
set(QV_COPYRIGHT "Copyright (C) 2026 Quorvane")

# Libraries and run-time-loaded modules share one folder, so that a library
# finds what it loads beside itself in the build tree as in an installation;
# programs (and test programs) have another.
set(CMAKE_LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
set(CMAKE_ARCHIVE_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/lib/static)

# Every deliverable installs into one folder and finds its neighbours there.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /opt/quorvane CACHE PATH "Installation prefix" FORCE)
endif()
set(QV_INSTALL_DIR bin CACHE STRING "Folder under the prefix that holds every deliverable")
set(CMAKE_INSTALL_RPATH "$ORIGIN")

# qv_version_note(TARGET DESCRIPTION)
# Stamps the deliverable with its version note: the version strings that
# the file-version reader finds in the file (for code pages 1200 and 1252,
# language 1033).
function(qv_version_note TARGET DESCRIPTION)
  get_target_property(_type ${TARGET} TYPE)
  get_target_property(_prefix ${TARGET} PREFIX)
  if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY")
    if(_prefix STREQUAL "")
      set(_file "${TARGET}.so")
    else()
      set(_file "lib${TARGET}.so")
    endif()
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

# _qv_glob(OUT PATTERNS DIR...): the files matching the patterns in each
# folder (relative to the current source folder; "." is the folder itself).
function(_qv_glob OUT PATTERNS)
  set(_all)
  foreach(_d ${ARGN})
    foreach(_p ${PATTERNS})
      file(GLOB _s CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/${_p})
      list(APPEND _all ${_s})
    endforeach()
  endforeach()
  list(SORT _all)
  set(${OUT} ${_all} PARENT_SCOPE)
endfunction()

# _qv_deliverable(NAME KIND ...): the common part of the three rules below.
#   SOURCES dir...         folders whose *.cpp make the deliverable
#   PUBLIC_HEADERS dir...  folders whose *.h another deliverable may include
#   DESCRIPTION text       the version note's file description
#   LINKS / PRIVATE_LINKS  what it links, passed on to users or not
function(_qv_deliverable NAME KIND)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "SOURCES;PUBLIC_HEADERS;LINKS;PRIVATE_LINKS" ${ARGN})
  _qv_glob(_src "*.cpp;*.c" ${ARG_SOURCES})
  add_library(${NAME}_objects OBJECT ${_src})
  target_include_directories(${NAME}_objects PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${NAME}_objects PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})

  if(KIND STREQUAL "PROGRAM")
    add_executable(${NAME} $<TARGET_OBJECTS:${NAME}_objects>)
  else()
    add_library(${NAME} ${KIND} $<TARGET_OBJECTS:${NAME}_objects>)
    target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  endif()
  if(KIND STREQUAL "MODULE")
    set_target_properties(${NAME} PROPERTIES PREFIX "")
  endif()
  target_link_libraries(${NAME} PUBLIC ${ARG_LINKS} PRIVATE ${ARG_PRIVATE_LINKS})
  if(NOT ARG_DESCRIPTION)
    set(ARG_DESCRIPTION ${NAME})
  endif()
  qv_version_note(${NAME} "${ARG_DESCRIPTION}")

  _qv_glob(_hdr "*.h" ${ARG_PUBLIC_HEADERS})
  set_target_properties(${NAME} PROPERTIES QV_PUBLIC_HEADERS "${_hdr}")
  set_property(GLOBAL APPEND PROPERTY QV_DELIVERABLES ${NAME})
  set_property(GLOBAL APPEND PROPERTY QV_DELIVERABLE_DIRS ${CMAKE_CURRENT_SOURCE_DIR})

  # One file per deliverable (no versioned names): the version lives in the
  # version note, and run-time loading goes by the plain file name.
  install(TARGETS ${NAME}
    LIBRARY DESTINATION ${QV_INSTALL_DIR}
    RUNTIME DESTINATION ${QV_INSTALL_DIR})
endfunction()

# qv_shared_library(NAME ...): a shared library "libNAME.so".
function(qv_shared_library NAME)
  _qv_deliverable(${NAME} SHARED ${ARGN})
endfunction()

# qv_module(NAME ...): a module loaded at run time, named as Lua names its
# modules ("NAME.so", no "lib").
function(qv_module NAME)
  _qv_deliverable(${NAME} MODULE ${ARGN})
endfunction()

# qv_program(NAME ...): a program.
function(qv_program NAME)
  _qv_deliverable(${NAME} PROGRAM ${ARGN})
endfunction()

# qv_export_names(TARGET HEADER MARK)
# Gives TARGET the names of the functions that HEADER (from the source
# top) declares with the export mark MARK, as the generated file
# "<header name>.names.inc" (one "Name", a line), rebuilt when the header
# changes. A test compares them with the built library's exports, so a
# new export is written in the header alone.
function(qv_export_names TARGET HEADER MARK)
  get_filename_component(_name ${HEADER} NAME_WE)
  set(_dir ${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_export_names)
  set(_out ${_dir}/${_name}.names.inc)
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DHEADER=${PROJECT_SOURCE_DIR}/${HEADER} -DMARK=${MARK} -DOUT=${_out}
            -P ${PROJECT_SOURCE_DIR}/cmake/ExportNames.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${HEADER} ${PROJECT_SOURCE_DIR}/cmake/ExportNames.cmake
    COMMENT "Listing the ${MARK} functions of ${HEADER}" VERBATIM)
  target_sources(${TARGET} PRIVATE ${_out})
  target_include_directories(${TARGET} PRIVATE ${_dir})
endfunction()

# qv_test_code(TARGET): how a test program is built. Sanitizer builds
# compile its own sources at -O0: test code is not hot, and the sanitizers'
# instrumentation at -O1 doubles its compile time; the code under test (the
# deliverables' objects) keeps the build's level. It is linked without PIE:
# CTest starts one process per test, and each start of a position-
# independent test program had the loader apply millions of relocations
# (a third of an ASan program's start).
function(qv_test_code TARGET)
  if(QV_ASAN OR QV_TSAN)
    target_compile_options(${TARGET} PRIVATE -O0)
  endif()
  target_link_options(${TARGET} PRIVATE -no-pie)
endfunction()

# qv_discover_suites(TARGET LABEL [PROPERTIES name value ...])
# Registers the GoogleTest program TARGET with CTest as one test per suite,
# "<LABEL>.<suite>", labelled LABEL, each running its suite's tests in one
# process (--gtest_filter=<suite>.*). The suites are listed when CTest
# starts, again whenever the program was rebuilt. A process per suite
# rather than per test: a sanitizer build's test program takes most of a
# second of CPU to start and end, and every program passes run whole.
set(QV_SUITE_TESTS_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/QvSuiteTests.cmake)
function(qv_discover_suites TARGET LABEL)
  cmake_parse_arguments(ARG "" "" "PROPERTIES" ${ARGN})
  set(_base "${CMAKE_CURRENT_BINARY_DIR}/${TARGET}_suites")
  set(_tests "${_base}_tests.cmake")
  set(_properties LABELS ${LABEL} ${ARG_PROPERTIES})
  string(CONCAT _content
    "if(EXISTS \"$<TARGET_FILE:${TARGET}>\")\n"
    "  if(NOT EXISTS \"${_tests}\" OR\n"
    "     NOT \"${_tests}\" IS_NEWER_THAN \"$<TARGET_FILE:${TARGET}>\" OR\n"
    "     NOT \"${_tests}\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")\n"
    "    include([==[${QV_SUITE_TESTS_SCRIPT}]==])\n"
    "    set(TEST_EXECUTABLE [==[$<TARGET_FILE:${TARGET}>]==])\n"
    "    set(TEST_LABEL [==[${LABEL}]==])\n"
    "    set(TEST_WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])\n"
    "    set(TEST_PROPERTIES [==[${_properties}]==])\n"
    "    set(TEST_DISCOVERY_TIMEOUT 60)\n"
    "    set(CTEST_FILE [==[${_tests}]==])\n"
    "    qv_write_suite_tests()\n"
    "  endif()\n"
    "  include(\"${_tests}\")\n"
    "else()\n"
    "  add_test(${TARGET}_NOT_BUILT ${TARGET}_NOT_BUILT)\n"
    "endif()\n")
  file(GENERATE OUTPUT "${_base}_include.cmake" CONTENT "${_content}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${_base}_include.cmake")
endfunction()

# qv_tests(LABEL [DIRS dir...] [TARGET name | NO_OBJECTS] [LINKS ...])
# One GoogleTest program LABEL_tests from DIRS' *.cpp (default: tests),
# its suites labelled so that `ctest -L LABEL` runs them alone. The program
# links the deliverable's objects (TARGET, default LABEL) so it reaches
# internal classes; NO_OBJECTS links only LINKS (for tests that need the
# shared library itself, e.g. to compare objects across libraries).
function(qv_tests LABEL)
  if(NOT QV_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "NO_OBJECTS" "TARGET" "DIRS;LINKS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS tests)
  endif()
  if(NOT ARG_TARGET)
    set(ARG_TARGET ${LABEL})
  endif()
  _qv_glob(_src "*.cpp" ${ARG_DIRS})
  if(NOT _src)
    return()
  endif()
  set(_exe ${LABEL}_tests)
  # The sanitizers' lists of uninstrumented system libraries they leave alone.
  add_executable(${_exe} ${_src} ${PROJECT_SOURCE_DIR}/tests/support/SanitizerSuppressions.cpp)
  qv_test_code(${_exe})
  if(NOT ARG_NO_OBJECTS AND TARGET ${ARG_TARGET}_objects)
    target_link_libraries(${_exe} PRIVATE ${ARG_TARGET}_objects)
  endif()
  target_link_libraries(${_exe} PRIVATE ${ARG_LINKS} qv_testsupport GTest::gtest_main GTest::gmock Threads::Threads)
  qv_discover_suites(${_exe} ${LABEL})
endfunction()

# qv_tests_holding(LABEL LIBS lib... [DIRS dir...] [OBJECTS obj...] [LINKS ...])
# qv_tests for a program that holds the objects of LIBS (and OBJECTS, e.g.
# $<TARGET_OBJECTS:x>) in place of their shared libraries, linking what
# those objects link except LIBS themselves: one logging system (and one of
# each singleton) in the process. DIRS as for qv_tests.
function(qv_tests_holding LABEL)
  cmake_parse_arguments(ARG "" "" "LIBS;DIRS;OBJECTS;LINKS" ${ARGN})
  set(_objects ${ARG_OBJECTS})
  set(_links ${ARG_LINKS})
  foreach(_lib ${ARG_LIBS})
    list(APPEND _objects $<TARGET_OBJECTS:${_lib}_objects>)
    get_target_property(_l ${_lib}_objects INTERFACE_LINK_LIBRARIES)
    list(APPEND _links ${_l})
  endforeach()
  list(REMOVE_ITEM _links ${ARG_LIBS})
  list(REMOVE_DUPLICATES _links)
  set(_dirs)
  if(ARG_DIRS)
    set(_dirs DIRS ${ARG_DIRS})
  endif()
  qv_tests(${LABEL} NO_OBJECTS ${_dirs} LINKS ${_links} ${CMAKE_DL_LIBS})
  if(TARGET ${LABEL}_tests)
    target_sources(${LABEL}_tests PRIVATE ${_objects})
  endif()
endfunction()

# qv_fuzzers(LABEL [DIRS dir...] [LINKS ...])
# One program per fuzz_*.cpp in DIRS (default: tests/fuzz). With QV_FUZZ it
# is a libFuzzer program; otherwise it links a replay main that runs the
# target over its committed corpus tests/fuzz/corpus/<target>/, registered
# with CTest, so every build keeps the targets compiling and passing. The
# replays run in both sanitizer builds (about a second each).
function(qv_fuzzers LABEL)
  cmake_parse_arguments(ARG "" "" "DIRS;LINKS" ${ARGN})
  if(NOT ARG_DIRS)
    set(ARG_DIRS tests/fuzz)
  endif()
  if(NOT QV_FUZZ AND NOT QV_TESTS)
    return()
  endif()
  foreach(_d ${ARG_DIRS})
    file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/fuzz_*.cpp)
    foreach(_f ${_src})
      get_filename_component(_name ${_f} NAME_WE)
      add_executable(${_name} ${_f})
      target_link_libraries(${_name} PRIVATE ${ARG_LINKS})
      if(NOT QV_FUZZ)
        qv_test_code(${_name})
      endif()
      if(QV_FUZZ)
        target_link_options(${_name} PRIVATE -fsanitize=fuzzer)
      else()
        target_link_libraries(${_name} PRIVATE qv_fuzzreplay)
        set(_corpus ${CMAKE_CURRENT_SOURCE_DIR}/${_d}/corpus/${_name})
        add_test(NAME ${_name}.corpus COMMAND ${_name} ${_corpus})
        set_tests_properties(${_name}.corpus PROPERTIES LABELS ${LABEL} TIMEOUT 300)
      endif()
    endforeach()
  endforeach()
endfunction()

# qv_benchmark(NAME SOURCES ... LINKS ...)
function(qv_benchmark NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;LINKS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${ARG_LINKS} benchmark::benchmark Threads::Threads)
endfunction()
