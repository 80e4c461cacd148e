# What `cmake --install` puts under the prefix. Component "sdk" (the default): the three libraries,
# their public headers, the CMake package and the pkg-config files. Component "cli": vendamo-cli, only
# when asked for (`--component cli`), as it carries every emulator.
include(CMakePackageConfigHelpers)

# The libraries find each other beside themselves, and the CLI finds them from bin/, wherever the
# prefix is: a host needs no LD_LIBRARY_PATH, and a library's own RUNPATH is the only one its
# dependencies are looked up in.
file(RELATIVE_PATH bin_to_lib /root/${CMAKE_INSTALL_BINDIR} /root/${CMAKE_INSTALL_LIBDIR})
set_target_properties(vplatform draviton vendamo PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS vplatform draviton vendamo EXPORT VendamoTargets COMPONENT sdk
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(TARGET vendamo-cli)
    set_target_properties(vendamo-cli PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")
    install(TARGETS vendamo-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT cli EXCLUDE_FROM_ALL)
endif()

# Public headers keep their folder layout under include/vendamo. Internal ones stay behind: detail/
# folders, the OpenSSL wrappers (a host app must not need OpenSSL's headers) and the simulated radio's
# private interface.
foreach(dir platform facade kespa magreader lumeko draviton tillora corvanta)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir})
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vendamo
            COMPONENT sdk
            FILES_MATCHING PATTERN "*.h"
            PATTERN "tests" EXCLUDE
            PATTERN "fuzz" EXCLUDE
            PATTERN "detail" EXCLUDE
            PATTERN "openssl_*.h" EXCLUDE
            PATTERN "simulated_radio.h" EXCLUDE)
    endif()
endforeach()

install(EXPORT VendamoTargets NAMESPACE Vendamo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo
    COMPONENT sdk)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VendamoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VendamoConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VendamoConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VendamoConfig.cmake ${PROJECT_BINARY_DIR}/VendamoConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo COMPONENT sdk)

# The pkg-config files take their prefix from where they lie (${pcfiledir}), so that they hold in any
# prefix the package is installed into, not only the one configured.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix /root/${pc_dir} /root)
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
set(VENDAMO_PC_PREFIX "\${pcfiledir}/${pc_to_prefix}")
foreach(lib vplatform draviton vendamo)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${lib}.pc.in ${PROJECT_BINARY_DIR}/${lib}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${lib}.pc DESTINATION ${pc_dir} COMPONENT sdk)
endforeach()
