# The names of the functions a header declares with an export mark, one
# C string a line ("Name",), for a test to compare with what the built
# library exports and with the table that binds them. Run at build time:
#   cmake -DHEADER=<file> -DMARK=<macro> -DOUT=<file> -P ExportNames.cmake
# A declaration is the mark, then the return type and the name up to "(".
file(READ "${HEADER}" _text)
string(REGEX REPLACE "//[^\n]*" "" _text "${_text}")
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" _text "${_text}")
string(REGEX MATCHALL "${MARK}[^;{}()#]*\\(" _declarations "${_text}")
set(_out "// Generated from ${HEADER}: the functions marked ${MARK}.\n")
set(_count 0)
foreach(_d ${_declarations})
  if(NOT _d MATCHES "([A-Za-z_][A-Za-z0-9_]*)[ \t\r\n]*\\($")
    message(FATAL_ERROR "${HEADER}: no function name in \"${_d}\"")
  endif()
  string(APPEND _out "\"${CMAKE_MATCH_1}\",\n")
  math(EXPR _count "${_count} + 1")
endforeach()
if(_count EQUAL 0)
  message(FATAL_ERROR "${HEADER}: no function marked ${MARK}")
endif()
file(WRITE "${OUT}.tmp" "${_out}")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
