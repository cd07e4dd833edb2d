# cmake --install: the library with its SONAME, the header, a CMake package (find_package(roomlink), target
# roomlink::roomlink), a pkg-config file, and the two programs where they were built.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS roomlink EXPORT roomlinkTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/roomlink/host_abi.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/roomlink)

set(ROOMLINK_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/roomlink)
install(EXPORT roomlinkTargets NAMESPACE roomlink:: DESTINATION ${ROOMLINK_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/roomlinkConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/roomlinkConfig.cmake INSTALL_DESTINATION ${ROOMLINK_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/roomlinkConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/roomlinkConfig.cmake ${PROJECT_BINARY_DIR}/roomlinkConfigVersion.cmake
        DESTINATION ${ROOMLINK_CMAKE_DIR})

configure_file(${PROJECT_SOURCE_DIR}/cmake/roomlink.pc.in ${PROJECT_BINARY_DIR}/roomlink.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/roomlink.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

foreach(program roomlink-host roomlink-exchange)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET roomlink-host)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/roomlink-host.service ${PROJECT_SOURCE_DIR}/docs/operating.md
          DESTINATION ${CMAKE_INSTALL_DOCDIR} OPTIONAL)
endif()
