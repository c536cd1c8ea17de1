# Runs PROGRAM without arguments in DIRECTORY, emptied first, so that an example's smoke test
# starts from nothing and leaves its files under the build tree.
#   cmake -DPROGRAM=<file> -DDIRECTORY=<folder> -P RunInFreshDirectory.cmake
file(REMOVE_RECURSE "${DIRECTORY}")
file(MAKE_DIRECTORY "${DIRECTORY}")
execute_process(COMMAND "${PROGRAM}" WORKING_DIRECTORY "${DIRECTORY}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} failed: ${result}")
endif()
