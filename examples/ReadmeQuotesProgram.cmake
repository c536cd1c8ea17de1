# Fails unless README holds the whole of PROGRAM as one C++ code block, so that the code the README
# shows is the code that is built and run.
#   cmake -DREADME=<file> -DPROGRAM=<file> -P ReadmeQuotesProgram.cmake
file(READ "${README}" readme)
file(READ "${PROGRAM}" program)
string(FIND "${readme}" "```cpp\n${program}```\n" position)
if(position EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${PROGRAM} as it is")
endif()
