# What only roomlink.dll carries: its version resource, debug information for the separate symbol file that
# scripts/package splits off, and a build that gives the same bytes from the same sources wherever it runs.
enable_language(RC)
configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/roomlink.rc.in ${PROJECT_BINARY_DIR}/roomlink.rc @ONLY)
target_sources(roomlink PRIVATE ${PROJECT_BINARY_DIR}/roomlink.rc)

# Full debug information in every build type: the release archive's DLL is stripped, its symbols kept apart.
# The folders of the sources and of the build are named /roomlink and /roomlink/build in it, so a clone
# elsewhere gives the same bytes (a debugger maps /roomlink to a checkout); the linker writes no time stamp (the
# PE header's and the export table's), so one day is like another.
# GCC tries the last map first, so the build folder (often inside the sources) comes last.
set(ROOMLINK_REPRODUCIBLE_FLAGS -g -ffile-prefix-map=${PROJECT_SOURCE_DIR}=/roomlink
    -ffile-prefix-map=${PROJECT_BINARY_DIR}=/roomlink/build)
target_compile_options(roomlink_core PRIVATE ${ROOMLINK_REPRODUCIBLE_FLAGS})
target_compile_options(roomlink PRIVATE ${ROOMLINK_REPRODUCIBLE_FLAGS})
target_link_options(roomlink PRIVATE -Wl,--no-insert-timestamp)

# The sample host of the release archive: plain C, as an integrator would build it, loading roomlink.dll at run
# time (so it links only Winsock, not the import library).
add_executable(sample_host ${PROJECT_SOURCE_DIR}/packaging/windows/sample/sample_host.c)
set_target_properties(sample_host PROPERTIES C_STANDARD 90 C_EXTENSIONS OFF)
target_include_directories(sample_host PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(sample_host PRIVATE ${ROOMLINK_WARNINGS} -pedantic-errors ${ROOMLINK_REPRODUCIBLE_FLAGS})
target_link_options(sample_host PRIVATE -Wl,--no-insert-timestamp)
target_link_libraries(sample_host PRIVATE ws2_32)
add_dependencies(sample_host roomlink)
