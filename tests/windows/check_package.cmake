# Runs scripts/package windows on this build's binaries and checks the archive: exactly the files an integrator
# gets, the header as in the source tree, and a DLL whose export and import tables still pass check_pe.cmake.
cmake_minimum_required(VERSION 3.25)
set(name roomlink-${VERSION}-win32)
set(zip ${OUT}/${name}.zip)
file(REMOVE_RECURSE ${OUT})
execute_process(COMMAND env PACKAGE_BUILD=${BUILD} PACKAGE_OUT=${OUT} ${SOURCE}/scripts/package windows
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT EXISTS ${zip})
  message(FATAL_ERROR "scripts/package windows failed (${rc}) or made no ${zip}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${zip} OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot list ${zip}")
endif()
string(REPLACE "\n" ";" entries "${listing}")
list(FILTER entries EXCLUDE REGEX "(^$|/$)")
list(SORT entries)
set(expected
    ${name}/INTEGRATION.md
    ${name}/LICENSE.txt
    ${name}/NOTICE.txt
    ${name}/README.txt
    ${name}/bin/roomlink.dll
    ${name}/bin/roomlink.dll.debug
    ${name}/doc/windows.md
    ${name}/include/roomlink/host_abi.h
    ${name}/lib/roomlink.def
    ${name}/lib/roomlink.lib
    ${name}/sample/sample_host.c
    ${name}/sample/sample_host.exe)
if(NOT entries STREQUAL expected)
  message(FATAL_ERROR "the archive holds [${entries}], expected [${expected}]")
endif()

set(unpacked ${OUT}/unpacked)
file(MAKE_DIRECTORY ${unpacked})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar xf ${zip} WORKING_DIRECTORY ${unpacked} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot unpack ${zip}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${unpacked}/${name}/include/roomlink/host_abi.h
                        ${SOURCE}/include/roomlink/host_abi.h RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the archive's header differs from include/roomlink/host_abi.h")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DLIBRARY=${unpacked}/${name}/bin/roomlink.dll -DOBJDUMP=${OBJDUMP}
                        -P ${CMAKE_CURRENT_LIST_DIR}/check_pe.cmake RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the archive's DLL fails the export and import check")
endif()
# The stripped DLL names its symbol file in a debug link, and the symbol file holds the debug information.
execute_process(COMMAND ${OBJDUMP} -h ${unpacked}/${name}/bin/roomlink.dll OUTPUT_VARIABLE sections)
if(NOT sections MATCHES "\\.gnu_debuglink" OR sections MATCHES "\\.debug_info")
  message(FATAL_ERROR "the archive's DLL has no debug link, or still carries its debug information")
endif()
execute_process(COMMAND ${OBJDUMP} -s -j .gnu_debuglink ${unpacked}/${name}/bin/roomlink.dll OUTPUT_VARIABLE link)
if(NOT link MATCHES "roomlink\\.dll\\.")
  message(FATAL_ERROR "the DLL's debug link does not name roomlink.dll.debug: ${link}")
endif()
execute_process(COMMAND ${OBJDUMP} -h ${unpacked}/${name}/bin/roomlink.dll.debug OUTPUT_VARIABLE sections)
if(NOT sections MATCHES "\\.debug_info")
  message(FATAL_ERROR "roomlink.dll.debug holds no debug information")
endif()
# The version resource: the project's version as file and product version, the description and the licence.
file(READ ${unpacked}/${name}/bin/roomlink.dll image HEX)
foreach(text "FileVersion" "${VERSION}" "ProductVersion" "FileDescription" "Apache License 2.0")
  # The resource's strings are UTF-16LE.
  string(HEX "${text}" ascii)
  string(REGEX REPLACE "(..)" "\\100" wide "${ascii}")
  string(FIND "${image}" "${wide}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the DLL's version resource lacks \"${text}\"")
  endif()
endforeach()
message(STATUS "${zip}: ${entries}")
