# Debian packages from this build (cpack -G DEB; scripts/package deb runs it): roomlink (the library, the two
# programs, the service) and roomlink-dev (the header, the link name, the CMake package, the pkg-config file).
# CPack builds them from the same install rules as cmake --install, in the build folder, from the one build that
# the tests ran on; dpkg-shlibdeps finds the dependencies.
if(WIN32 OR NOT TARGET roomlink-host OR NOT TARGET roomlink-exchange)
  return()
endif()

set(ROOMLINK_PACKAGE_MAINTAINER "roomlink developers <roomlink@example.org>" CACHE STRING "Maintainer of the Debian packages")
set(ROOMLINK_PACKAGE_REVISION "" CACHE STRING "Debian revision appended to the version (empty: a native package)")

# The release date of this version, from CHANGELOG.md ("## 0.1.0 - 2026-12-24"), dates the Debian changelog, so
# that two builds of one version make the same packages.
file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md ROOMLINK_RELEASE_LINE REGEX "^## \\[?${PROJECT_VERSION}\\]? - [0-9-]+$" LIMIT_COUNT 1)
string(REGEX REPLACE "^.* - " "" ROOMLINK_RELEASE_DATE "${ROOMLINK_RELEASE_LINE}")
if(NOT ROOMLINK_RELEASE_DATE)
  message(STATUS "CHANGELOG.md has no entry for ${PROJECT_VERSION}; the Debian changelog is dated 1970-01-01")
  set(ROOMLINK_RELEASE_DATE 1970-01-01)
endif()
execute_process(COMMAND date -u -R -d "${ROOMLINK_RELEASE_DATE} 00:00:00 UTC" OUTPUT_VARIABLE ROOMLINK_RELEASE_RFC2822
                OUTPUT_STRIP_TRAILING_WHITESPACE)

set(ROOMLINK_DEB_VERSION ${PROJECT_VERSION})
if(ROOMLINK_PACKAGE_REVISION)
  set(ROOMLINK_DEB_VERSION ${PROJECT_VERSION}-${ROOMLINK_PACKAGE_REVISION})
  set(ROOMLINK_DEB_CHANGELOG changelog.Debian.gz)
else()
  set(ROOMLINK_DEB_CHANGELOG changelog.gz)
endif()

# Each package's documentation folder holds the copyright and the Debian changelog (compressed, as policy wants).
set(ROOMLINK_DEB_STAGE ${PROJECT_BINARY_DIR}/packaging/deb)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/changelog.in ${ROOMLINK_DEB_STAGE}/changelog @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/deb/copyright ${ROOMLINK_DEB_STAGE}/copyright COPYONLY)
add_custom_command(OUTPUT ${ROOMLINK_DEB_STAGE}/${ROOMLINK_DEB_CHANGELOG}
  COMMAND sh -c "gzip -9n < '${ROOMLINK_DEB_STAGE}/changelog' > '${ROOMLINK_DEB_STAGE}/${ROOMLINK_DEB_CHANGELOG}'"
  DEPENDS ${ROOMLINK_DEB_STAGE}/changelog VERBATIM)
add_custom_target(roomlink_deb_changelog ALL DEPENDS ${ROOMLINK_DEB_STAGE}/${ROOMLINK_DEB_CHANGELOG})
if(ROOMLINK_INSTALL_SYSTEM_FILES)
  install(FILES ${ROOMLINK_DEB_STAGE}/copyright ${ROOMLINK_DEB_STAGE}/${ROOMLINK_DEB_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/roomlink COMPONENT runtime)
  install(FILES ${ROOMLINK_DEB_STAGE}/copyright ${ROOMLINK_DEB_STAGE}/${ROOMLINK_DEB_CHANGELOG}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/roomlink-dev COMPONENT development)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/deb/roomlink.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME roomlink COMPONENT runtime)
endif()

set(CPACK_PACKAGE_NAME roomlink)
set(CPACK_PACKAGE_VENDOR "roomlink developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ROOMLINK_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)

set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ROOMLINK_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE "${ROOMLINK_PACKAGE_REVISION}")
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME roomlink)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION comm)
# python3: the conformance kit, whose schema checks take python3-yaml and python3-jsonschema.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "adduser, python3")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_RECOMMENDS "python3-yaml, python3-jsonschema")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "sqlite3, bash-completion")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY "=")
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/deb/postinst ${PROJECT_SOURCE_DIR}/packaging/deb/prerm
    ${PROJECT_SOURCE_DIR}/packaging/deb/postrm ${PROJECT_SOURCE_DIR}/packaging/deb/conffiles
    ${PROJECT_SOURCE_DIR}/packaging/deb/triggers)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "hotel telephone-exchange interface driver and its reference host
roomlink links a hotel's management system to the hotel's telephone
exchange: check-ins, wake-up orders, do-not-disturb and guest messages go
to the exchange; call charges, wake-up reports, room status and the
exchange's requests come back.
.
This package holds the driver library libroomlink.so.0, the reference host
roomlink-host (a daemon with a SQLite store, run as the systemd service
roomlink-host.service, and the commands that queue hotel events) and the
exchange simulator roomlink-exchange for tests and demonstrations.")

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME roomlink-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "roomlink (= ${ROOMLINK_DEB_VERSION})")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "hotel telephone-exchange interface driver - development files
roomlink links a hotel's management system to the hotel's telephone exchange.
.
This package holds what a host program needs to load or link the driver: the C
header roomlink/host_abi.h with the whole host interface, the link name
libroomlink.so, the CMake package (find_package(roomlink), target
roomlink::roomlink) and the pkg-config file roomlink.pc.")

include(CPack)
