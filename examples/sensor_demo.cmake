# Runs sensor_demo against a small simsensor through sensor_demo.sh in DIRECTORY, emptied first,
# and checks what a user sees: a clean exit, the steps and their times, points on the scene's
# truth, the saved cloud, and simsensor stopped.
#   cmake -DSCRIPT=<sensor_demo.sh> -DSIMSENSOR=<file> -DPROGRAM=<sensor_demo> -DDIRECTORY=<folder>
#         -P sensor_demo.cmake
set(width 640)
set(height 512)
file(REMOVE_RECURSE "${DIRECTORY}")
file(MAKE_DIRECTORY "${DIRECTORY}")
execute_process(
  COMMAND bash "${SCRIPT}" "${SIMSENSOR}" "${PROGRAM}" "spinnaker,width=${width},height=${height},scene=sphere:500:25:0:0"
  WORKING_DIRECTORY "${DIRECTORY}" RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "sensor_demo.sh failed: ${result}\n${output}${error}")
endif()

foreach(line "point cloud: ${width} x ${height}, [0-9]+ measured" "  connect +[0-9.]+ ms"
             "  load database from sensor +[0-9.]+ ms" "  trigger \\(stack recorded\\) +[0-9.]+ ms"
             "  point cloud +[0-9.]+ ms" "  disconnect +[0-9.]+ ms"
             "  centre pixel \\( *320, +256\\): \\( *[-0-9.]+, +[-0-9.]+, +4(49|50)\\.[0-9]+\\) mm")
  if(NOT output MATCHES "${line}")
    message(FATAL_ERROR "no line \"${line}\" in the output:\n${output}")
  endif()
endforeach()

# The surfaces within a micrometre or so; RMS and largest also carry the sphere's rim.
if(NOT output MATCHES "error against ground truth over ([0-9]+) points: median \\|Z error\\| ([0-9.]+) mm")
  message(FATAL_ERROR "no error against ground truth in the output:\n${output}")
endif()
set(points ${CMAKE_MATCH_1})
set(median ${CMAKE_MATCH_2})
math(EXPR half "${width} * ${height} / 2")
if(points LESS half OR median GREATER 0.01)
  message(FATAL_ERROR "the cloud is off the scene: ${points} points, median error ${median} mm\n${output}")
endif()

file(STRINGS "${DIRECTORY}/sensor_demo.xyzi" lines REGEX "^[-0-9.]+\t[-0-9.]+\t[-0-9.]+\t[0-9]+\t$")
list(LENGTH lines count)
math(EXPR expected "${width} * ${height}")
if(NOT count EQUAL expected)
  message(FATAL_ERROR "sensor_demo.xyzi holds ${count} points, not ${expected}")
endif()

if(NOT output MATCHES "simsensor \\(pid ([0-9]+)\\) stopped, status 0")
  message(FATAL_ERROR "simsensor was not stopped cleanly:\n${output}")
endif()
execute_process(COMMAND kill -0 ${CMAKE_MATCH_1} RESULT_VARIABLE alive ERROR_QUIET)
if(alive EQUAL 0)
  message(FATAL_ERROR "simsensor (pid ${CMAKE_MATCH_1}) still runs")
endif()
