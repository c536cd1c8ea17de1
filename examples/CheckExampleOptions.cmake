# Tries the options of the examples on copies of the files their smoke tests left:
#   --help on every program prints its usage to standard output and exits 0;
#   offline_scan writes each of the nine endings in its own format, refuses an output that is one
#   of its input files (leaving the inputs as they were) and reads a multi-exposure stack file.
#   cmake -DPROGRAMS=<list> -DOFFLINE_SCAN=<file> -DSCAN_FILES=<folder> -DMULTI_EXPOSURE_FILES=<folder>
#         -DDIRECTORY=<folder> -P CheckExampleOptions.cmake
set(database SDB_QXRT408_20000001.bin)
file(REMOVE_RECURSE "${DIRECTORY}")
file(MAKE_DIRECTORY "${DIRECTORY}")
file(COPY "${SCAN_FILES}/${database}" DESTINATION "${DIRECTORY}")
# A stack under a point-cloud ending, so that only the check of the inputs keeps it.
file(COPY_FILE "${SCAN_FILES}/offline_scan.stack" "${DIRECTORY}/stack.sd2")
file(CREATE_LINK "${database}" "${DIRECTORY}/link.bin" SYMBOLIC)

function(run expected_result)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY "${DIRECTORY}" RESULT_VARIABLE result
                  OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL expected_result)
    message(FATAL_ERROR "${ARGN}: exit ${result} (expected ${expected_result})\n${output}${error}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

foreach(program IN LISTS PROGRAMS)
  run(0 "${program}" --help)
  if(NOT output MATCHES "^usage: ")
    message(FATAL_ERROR "${program} --help printed no usage on standard output: ${output}")
  endif()
endforeach()

set(scan "${OFFLINE_SCAN}" --database ${database} --stack stack.sd2)

# ending | a line every file of it has | a line none has (number columns, "NaN" lines)
set(column "[-0-9.]+")
set(point "^${column}\t${column}\t${column}$")
set(intensity "^${column}\t${column}\t${column}\t[0-9]+$")
set(endings
    "a.asc|${point}|${intensity}" "a.valid.asc|${point}|^NaN$" "a.i.asc|${intensity}|${point}"
    "a.i.valid.asc|${intensity}|^NaN$")
set(outputs)
foreach(entry IN LISTS endings)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(APPEND outputs --out ${name})
endforeach()
run(0 ${scan} ${outputs})
foreach(entry IN LISTS endings)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 name)
  list(GET entry 1 present)
  list(GET entry 2 absent)
  file(STRINGS "${DIRECTORY}/${name}" found REGEX "${present}" LIMIT_COUNT 1)
  file(STRINGS "${DIRECTORY}/${name}" wrong REGEX "${absent}" LIMIT_COUNT 1)
  if(NOT found OR wrong)
    message(FATAL_ERROR "${name} is not written in its own format (found \"${found}\", wrong \"${wrong}\")")
  endif()
endforeach()
file(READ "${DIRECTORY}/a.asc" asc LIMIT 64)
if(NOT asc MATCHES "^640\t512\n")
  message(FATAL_ERROR "a.asc has no ASC header")
endif()

# Outputs that name an input, by its own name, another spelling or a link.
file(SHA256 "${DIRECTORY}/${database}" database_before)
file(SHA256 "${DIRECTORY}/stack.sd2" stack_before)
foreach(out ${database} ./${database} link.bin stack.sd2 ${DIRECTORY}/stack.sd2)
  run(2 ${scan} --out a.pcm --out ${out})
  file(SHA256 "${DIRECTORY}/${database}" database_after)
  file(SHA256 "${DIRECTORY}/stack.sd2" stack_after)
  if(NOT database_after STREQUAL database_before OR NOT stack_after STREQUAL stack_before)
    message(FATAL_ERROR "--out ${out} changed an input file")
  endif()
endforeach()

# A multi-exposure stack file loads as one.
run(0 "${OFFLINE_SCAN}" --database "${MULTI_EXPOSURE_FILES}/${database}" --stack
    "${MULTI_EXPOSURE_FILES}/merged.hdrstack" --out merged.pcm)
