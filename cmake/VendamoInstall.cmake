include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vplatform draviton vendamo EXPORT VendamoTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Public headers keep their folder layout under include/vendamo. Internal ones stay behind: detail/
# folders, the OpenSSL wrappers (a host app must not need OpenSSL's headers) and the simulated radio's
# private interface.
foreach(dir platform facade kespa magreader lumeko draviton tillora corvanta)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${dir})
        install(DIRECTORY ${PROJECT_SOURCE_DIR}/${dir} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/vendamo
            FILES_MATCHING PATTERN "*.h"
            PATTERN "tests" EXCLUDE
            PATTERN "fuzz" EXCLUDE
            PATTERN "detail" EXCLUDE
            PATTERN "openssl_*.h" EXCLUDE
            PATTERN "simulated_radio.h" EXCLUDE)
    endif()
endforeach()

install(EXPORT VendamoTargets NAMESPACE Vendamo:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/VendamoConfig.cmake.in
    ${PROJECT_BINARY_DIR}/VendamoConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/VendamoConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/VendamoConfig.cmake ${PROJECT_BINARY_DIR}/VendamoConfigVersion.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Vendamo)

foreach(lib vplatform draviton vendamo)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${lib}.pc.in ${PROJECT_BINARY_DIR}/${lib}.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/${lib}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
