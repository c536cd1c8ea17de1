# Fails unless Mirelta3D.h explains every result code a scanner call can answer: each code in the
# answers column of the command reference, and the CODES the C functions answer themselves, has
# its line in the header's list of result codes (" *  <code>  <meaning>").
#   cmake -DREFERENCE=<docs/scanner-commands.md> -DHEADER=<Mirelta3D.h> -DCODES=<list> -P CheckResultCodes.cmake
file(READ "${REFERENCE}" reference)
file(READ "${HEADER}" header)
string(REGEX MATCHALL "\\| [-0-9, ]+ \\|\n" answers "${reference}")
string(REGEX MATCHALL "-[0-9]+" codes "${answers}")
list(APPEND codes ${CODES})
list(REMOVE_DUPLICATES codes)
if(NOT codes)
  message(FATAL_ERROR "${REFERENCE} names no result code")
endif()
foreach(code IN LISTS codes)
  if(NOT header MATCHES "\n \\* +${code}  [^ ]")
    message(FATAL_ERROR "${HEADER} does not explain the result code ${code}")
  endif()
endforeach()
