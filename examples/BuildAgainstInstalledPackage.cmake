# Installs the SDK into a prefix below DIRECTORY and uses it as an application outside the tree
# would: the library with its soname, a CMake project (application/) that finds the package and
# builds copies of the example SOURCES and every installed header alone, and the same SOURCES
# compiled with the pkg-config file's flags. Each program built runs on a copy of the files of
# the offline scan.
#   cmake -DBUILD=<build tree> -DDIRECTORY=<folder> -DEXAMPLES=<examples folder> -DSOURCES=<list>
#         -DSCAN_FILES=<folder> -DGENERATOR=<generator> -DCC=<C compiler> -DCXX=<C++ compiler>
#         [-DFLAGS=<compile and link flags>] -P BuildAgainstInstalledPackage.cmake
set(prefix "${DIRECTORY}/prefix")
set(application "${DIRECTORY}/application")
set(application_build "${DIRECTORY}/application-build")
file(REMOVE_RECURSE "${DIRECTORY}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${ARGN}: exit ${result}\n${output}${error}")
  endif()
  set(output "${output}" PARENT_SCOPE)
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")

# The library by its soname, reached through the link name.
file(GLOB_RECURSE link_name "${prefix}/*/libMirelta3D.so")
if(NOT link_name)
  message(FATAL_ERROR "no libMirelta3D.so below ${prefix}")
endif()
get_filename_component(libdir "${link_name}" DIRECTORY)
file(READ_SYMLINK "${link_name}" soname)
run(readelf -d "${libdir}/${soname}")
if(NOT output MATCHES "\\(SONAME\\)[^\n]*\\[${soname}\\]")
  message(FATAL_ERROR "${link_name} does not lead to a library whose soname is ${soname}")
endif()

# The CMake road: find_package(Mirelta3D) with nothing but the prefix.
set(copies)
foreach(source IN LISTS SOURCES)
  list(APPEND copies "${EXAMPLES}/${source}")
endforeach()
file(COPY ${copies} "${EXAMPLES}/Usage.h" "${EXAMPLES}/application/CMakeLists.txt" DESTINATION "${application}")
run("${CMAKE_COMMAND}" -S "${application}" -B "${application_build}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("${CMAKE_COMMAND}" --build "${application_build}" -j 3)

# The pkg-config road: one compile line per program.
file(GLOB_RECURSE pc_file "${prefix}/*/mirelta3d.pc")
get_filename_component(pc_folder "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_folder}")
run(pkg-config --cflags --libs mirelta3d)
separate_arguments(pc_flags UNIX_COMMAND "${output}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(programs)
foreach(source IN LISTS SOURCES)
  get_filename_component(name "${source}" NAME_WE)
  if(source MATCHES "\\.c$")
    set(compile "${CC}" -std=c99)
  else()
    set(compile "${CXX}" -std=c++17)
  endif()
  run(${compile} -Wall -Wextra -Werror ${flags} "${application}/${source}" -o "${DIRECTORY}/pc-${name}" ${pc_flags}
      "-Wl,-rpath,${libdir}")
  list(APPEND programs "${application_build}/${name}" "${DIRECTORY}/pc-${name}")
endforeach()

foreach(program IN LISTS programs)
  get_filename_component(name "${program}" NAME)
  set(folder "${DIRECTORY}/run/${name}")
  file(MAKE_DIRECTORY "${folder}")
  file(COPY "${SCAN_FILES}/SDB_QXRT408_20000001.bin" "${SCAN_FILES}/offline_scan.stack" DESTINATION "${folder}")
  execute_process(COMMAND "${program}" WORKING_DIRECTORY "${folder}" RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${program} failed: ${result}\n${output}${error}")
  endif()
  message(STATUS "${name}: ${output}")
endforeach()
