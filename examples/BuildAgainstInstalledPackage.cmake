# Installs the SDK into a prefix below DIRECTORY and uses it as an application outside the tree
# would: the library with its soname and VERSION, the command reference, a CMake project
# (application/) that finds the package and builds the programs README shows and every installed
# header alone, and the same programs compiled with the pkg-config file's flags. The programs are the ```c and ```cpp code
# blocks of README's section "The APIs in five minutes", copied from README's own text, exactly
# PROGRAM_COUNT of them. Each program built runs on a copy of the files of the offline scan.
#   cmake -DBUILD=<build tree> -DDIRECTORY=<folder> -DEXAMPLES=<examples folder> -DREADME=<file>
#         -DPROGRAM_COUNT=<n> -DVERSION=<package version> -DSCAN_FILES=<folder> -DGENERATOR=<generator>
#         -DCC=<C compiler> -DCXX=<C++ compiler> [-DFLAGS=<compile and link flags>]
#         -P BuildAgainstInstalledPackage.cmake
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

function(expect_equal what found expected)
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${what} is \"${found}\", not \"${expected}\"")
  endif()
endfunction()

# Writes the code blocks of README's five-minute section into FOLDER as readme_<n>.c or .cpp and
# sets the variable named by out to their file names.
function(extract_readme_programs folder out)
  file(READ "${README}" text)
  string(FIND "${text}" "\n## The APIs in five minutes\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${README} has no section \"The APIs in five minutes\"")
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${text}" ${start} -1 text)
  string(FIND "${text}" "\n## " end)
  string(SUBSTRING "${text}" 0 ${end} text)
  set(sources)
  set(number 0)
  string(FIND "${text}" "\n```" fence)
  while(NOT fence EQUAL -1)
    math(EXPR fence "${fence} + 4")
    string(SUBSTRING "${text}" ${fence} -1 text)
    string(FIND "${text}" "\n" line_end)
    string(SUBSTRING "${text}" 0 ${line_end} language)
    math(EXPR line_end "${line_end} + 1")
    string(SUBSTRING "${text}" ${line_end} -1 text)
    string(FIND "${text}" "```\n" close)
    if(close EQUAL -1)
      message(FATAL_ERROR "${README}: a code block of the five-minute section is not closed")
    endif()
    string(SUBSTRING "${text}" 0 ${close} code)
    math(EXPR close "${close} + 3")
    string(SUBSTRING "${text}" ${close} -1 text)
    if(language STREQUAL "c" OR language STREQUAL "cpp")
      math(EXPR number "${number} + 1")
      file(WRITE "${folder}/readme_${number}.${language}" "${code}")
      list(APPEND sources "readme_${number}.${language}")
    endif()
    string(FIND "${text}" "\n```" fence)
  endwhile()
  expect_equal("the number of programs in the five-minute section of ${README}" "${number}" "${PROGRAM_COUNT}")
  set(${out} "${sources}" PARENT_SCOPE)
endfunction()

run("${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${prefix}")
# The command reference that Mirelta3D.h refers to.
if(NOT EXISTS "${prefix}/share/doc/Mirelta3D/scanner-commands.md")
  message(FATAL_ERROR "no share/doc/Mirelta3D/scanner-commands.md below ${prefix}")
endif()

# The library by its soname (the major version), the soname leading to the file of the version.
file(GLOB_RECURSE link_name "${prefix}/*/libMirelta3D.so")
if(NOT link_name)
  message(FATAL_ERROR "no libMirelta3D.so below ${prefix}")
endif()
get_filename_component(libdir "${link_name}" DIRECTORY)
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
file(READ_SYMLINK "${link_name}" soname)
expect_equal("the target of ${link_name}" "${soname}" "libMirelta3D.so.${major}")
file(READ_SYMLINK "${libdir}/${soname}" library)
expect_equal("the target of ${libdir}/${soname}" "${library}" "libMirelta3D.so.${VERSION}")
run(readelf -d "${libdir}/${library}")
if(NOT output MATCHES "\\(SONAME\\)[^\n]*\\[${soname}\\]")
  message(FATAL_ERROR "${libdir}/${library} does not carry the soname ${soname}")
endif()

# The CMake road: find_package(Mirelta3D) with nothing but the prefix.
file(MAKE_DIRECTORY "${application}")
extract_readme_programs("${application}" sources)
file(COPY "${EXAMPLES}/application/CMakeLists.txt" DESTINATION "${application}")
run("${CMAKE_COMMAND}" -S "${application}" -B "${application_build}" -G "${GENERATOR}" -DCMAKE_BUILD_TYPE=Release
    "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}" "-DCMAKE_C_FLAGS=${FLAGS}" "-DCMAKE_CXX_FLAGS=${FLAGS}"
    "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}" "-DCMAKE_PREFIX_PATH=${prefix}" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
if(NOT output MATCHES "Mirelta3D package version ([^\n]*)\n")
  message(FATAL_ERROR "the application did not report the package's version:\n${output}")
endif()
expect_equal("the CMake package's version" "${CMAKE_MATCH_1}" "${VERSION}")
run("${CMAKE_COMMAND}" --build "${application_build}" -j 3)

# The pkg-config road: one compile line per program.
file(GLOB_RECURSE pc_file "${prefix}/*/mirelta3d.pc")
get_filename_component(pc_folder "${pc_file}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} "${pc_folder}")
run(pkg-config --modversion mirelta3d)
string(STRIP "${output}" pc_version)
expect_equal("the pkg-config file's version" "${pc_version}" "${VERSION}")
run(pkg-config --cflags --libs mirelta3d)
separate_arguments(pc_flags UNIX_COMMAND "${output}")
separate_arguments(flags UNIX_COMMAND "${FLAGS}")
set(programs)
foreach(source IN LISTS sources)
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
