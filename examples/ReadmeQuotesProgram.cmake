# Fails unless README holds the whole of PROGRAM as one code block (```cpp for a .cpp file, ```c
# for a .c file), so that the code the README shows is the code that is built and run.
#   cmake -DREADME=<file> -DPROGRAM=<file> -P ReadmeQuotesProgram.cmake
file(READ "${README}" readme)
file(READ "${PROGRAM}" program)
get_filename_component(language "${PROGRAM}" LAST_EXT)
string(SUBSTRING "${language}" 1 -1 language)
string(FIND "${readme}" "```${language}\n${program}```\n" position)
if(position EQUAL -1)
  message(FATAL_ERROR "${README} does not show ${PROGRAM} as it is")
endif()
