# cmake --install: the library with its SONAME, the header, a CMake package (find_package(roomlink), target
# roomlink::roomlink), a pkg-config file, the two programs where they were built, their manuals and bash
# completion, and the documentation. Two components: runtime (the library, the programs, their files) and
# development (the header, the link name, the CMake package, the pkg-config file); packaging/cpack.cmake makes
# one Debian package of each. With ROOMLINK_INSTALL_SYSTEM_FILES (scripts/package sets it) the service's system
# files go to their places too: the systemd unit, sysusers.d, tmpfiles.d and /etc/roomlink/roomlink-host.conf.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

option(ROOMLINK_INSTALL_SYSTEM_FILES "Install the systemd unit, sysusers.d, tmpfiles.d and /etc/roomlink" OFF)

install(TARGETS roomlink EXPORT roomlinkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_SOURCE_DIR}/include/roomlink/host_abi.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/roomlink COMPONENT development)

set(ROOMLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/roomlink)
install(EXPORT roomlinkTargets NAMESPACE roomlink:: DESTINATION ${ROOMLINK_CMAKE_DIR} COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/roomlinkConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/roomlinkConfig.cmake INSTALL_DESTINATION ${ROOMLINK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/roomlinkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/roomlinkConfig.cmake ${PROJECT_BINARY_DIR}/roomlinkConfigVersion.cmake
        DESTINATION ${ROOMLINK_CMAKE_DIR} COMPONENT development)

# The pkg-config file is written when it is installed, so it names the prefix of that install (cmake --install
# --prefix, or a package's /usr), not the one of the configure step. A relative libdir or includedir follows it.
foreach(kind LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${kind}}")
    set(ROOMLINK_PC_${kind} "${CMAKE_INSTALL_${kind}}")
  else()
    set(ROOMLINK_PC_${kind} "\${prefix}/${CMAKE_INSTALL_${kind}}")
  endif()
endforeach()
install(CODE "
  set(ROOMLINK_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ROOMLINK_PC_LIBDIR [[${ROOMLINK_PC_LIBDIR}]])
  set(ROOMLINK_PC_INCLUDEDIR [[${ROOMLINK_PC_INCLUDEDIR}]])
  set(PROJECT_VERSION ${PROJECT_VERSION})
  configure_file([[${PROJECT_SOURCE_DIR}/cmake/roomlink.pc.in]] [[${PROJECT_BINARY_DIR}/install-time/roomlink.pc]] @ONLY)
" COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/install-time/roomlink.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

foreach(program roomlink-host roomlink-exchange roomlink-gateway)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/completion/${program}
            DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT runtime)
  endif()
endforeach()
# The simulator's hotel day, so that the installed programs can be tried against each other without a source tree.
if(TARGET roomlink-exchange)
  install(FILES ${PROJECT_SOURCE_DIR}/exchange/scenarios/demo.scenario
          DESTINATION ${CMAKE_INSTALL_DATADIR}/roomlink/scenarios COMPONENT runtime)
endif()

# The daemon's program, which roomlink-host starts for `run`: private to the package, beside the driver.
if(TARGET roomlink-hostd)
  install(TARGETS roomlink-hostd RUNTIME DESTINATION ${CMAKE_INSTALL_LIBDIR}/roomlink COMPONENT runtime)
endif()

# The conformance kit a PMS developer runs against a host, with the API's document it checks the answers against.
if(TARGET roomlink-host)
  install(PROGRAMS ${PROJECT_SOURCE_DIR}/host/conformance/roomlink-host-conformance DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/openapi.yaml DESTINATION ${CMAKE_INSTALL_DATADIR}/roomlink COMPONENT runtime)
endif()

# Manual pages from their scdoc sources, compressed as Debian keeps them.
find_program(ROOMLINK_SCDOC scdoc)
find_program(ROOMLINK_GZIP gzip)
set(ROOMLINK_MANUALS "")
if(TARGET roomlink-host)
  list(APPEND ROOMLINK_MANUALS roomlink-host.1 roomlink-host.conf.5 roomlink-host-conformance.1)
endif()
if(TARGET roomlink-exchange)
  list(APPEND ROOMLINK_MANUALS roomlink-exchange.1)
endif()
if(TARGET roomlink-gateway)
  list(APPEND ROOMLINK_MANUALS roomlink-gateway.1)
endif()
if(ROOMLINK_MANUALS AND (NOT ROOMLINK_SCDOC OR NOT ROOMLINK_GZIP))
  message(STATUS "manual pages skipped: they need scdoc and gzip (scripts/deps installs them)")
elseif(ROOMLINK_MANUALS)
  set(ROOMLINK_MANUAL_FILES "")
  foreach(page ${ROOMLINK_MANUALS})
    string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
    set(out ${PROJECT_BINARY_DIR}/man/${page}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
      COMMAND sh -c "'${ROOMLINK_SCDOC}' < '${PROJECT_SOURCE_DIR}/docs/man/${page}.scd' | '${ROOMLINK_GZIP}' -9n > '${out}'"
      DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/${page}.scd VERBATIM)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT runtime)
    list(APPEND ROOMLINK_MANUAL_FILES ${out})
  endforeach()
  add_custom_target(roomlink_manuals ALL DEPENDS ${ROOMLINK_MANUAL_FILES})
endif()

set(ROOMLINK_DOCS ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md
                  ${PROJECT_SOURCE_DIR}/docs/wire.md ${PROJECT_SOURCE_DIR}/docs/exchange.md)
if(NOT ROOMLINK_INSTALL_SYSTEM_FILES)
  list(APPEND ROOMLINK_DOCS ${PROJECT_SOURCE_DIR}/LICENSE)  # a Debian package says it in its copyright file
endif()
foreach(doc operating.md windows.md install.md api.md openapi.yaml packaging.md)
  if(EXISTS ${PROJECT_SOURCE_DIR}/docs/${doc})
    list(APPEND ROOMLINK_DOCS ${PROJECT_SOURCE_DIR}/docs/${doc})
  endif()
endforeach()
install(FILES ${ROOMLINK_DOCS} DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

# The unit names the installed program, so it is configured for the prefix; the system files proper are installed
# only on request, since they need the roomlink user that the package creates.
set(ROOMLINK_FULL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/roomlink-host.service.in
               ${PROJECT_BINARY_DIR}/packaging/roomlink-host.service @ONLY)
if(TARGET roomlink-host)
  if(ROOMLINK_INSTALL_SYSTEM_FILES)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/roomlink-host.service
            DESTINATION lib/systemd/system COMPONENT runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/sysusers.conf DESTINATION lib/sysusers.d
            RENAME roomlink.conf COMPONENT runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/tmpfiles.conf DESTINATION lib/tmpfiles.d
            RENAME roomlink.conf COMPONENT runtime)
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/roomlink-host.conf DESTINATION /etc/roomlink
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ COMPONENT runtime)
  else()
    install(FILES ${PROJECT_BINARY_DIR}/packaging/roomlink-host.service ${PROJECT_SOURCE_DIR}/packaging/roomlink-host.conf
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)
  endif()
endif()

# The chain's gateway: its unit and its configuration, beside the daemon's.
configure_file(${PROJECT_SOURCE_DIR}/packaging/systemd/roomlink-gateway.service.in
               ${PROJECT_BINARY_DIR}/packaging/roomlink-gateway.service @ONLY)
if(TARGET roomlink-gateway)
  if(ROOMLINK_INSTALL_SYSTEM_FILES)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/roomlink-gateway.service DESTINATION lib/systemd/system COMPONENT runtime)
    # It holds no secret (the token and the credentials are files of their own), so the service reads it as anyone.
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/roomlink-gateway.conf DESTINATION /etc/roomlink RENAME gateway.conf
            PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT runtime)
  else()
    install(FILES ${PROJECT_BINARY_DIR}/packaging/roomlink-gateway.service ${PROJECT_SOURCE_DIR}/packaging/roomlink-gateway.conf
            DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT runtime)
  endif()
endif()

include(${PROJECT_SOURCE_DIR}/packaging/cpack.cmake OPTIONAL)

# The installed files as an integrator meets them: a C program built with pkg-config and a CMake project with
# find_package, each against an install into a fresh prefix. Only where a plain consumer can link the library.
if(ROOMLINK_BUILD_TESTS AND NOT ROOMLINK_SANITIZE AND NOT ROOMLINK_BUILD_FUZZ AND NOT WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8
   AND EXISTS ${PROJECT_SOURCE_DIR}/packaging/tests/install_tree_test.sh)
  add_test(NAME package.install_tree
           COMMAND sh ${PROJECT_SOURCE_DIR}/packaging/tests/install_tree_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR})
  set_tests_properties(package.install_tree PROPERTIES TIMEOUT 300)
  if(TARGET roomlink-host AND TARGET roomlink-exchange)
    add_test(NAME package.programs
             COMMAND bash ${PROJECT_SOURCE_DIR}/packaging/tests/programs_test.sh ${PROJECT_BINARY_DIR} ${PROJECT_SOURCE_DIR}
                     ${PROJECT_VERSION})
    set_tests_properties(package.programs PROPERTIES TIMEOUT 120)
  endif()
endif()
