# Installs the build into a scratch prefix, then builds the example host app against it with
# find_package and checks the pkg-config files: what a host app sees after `make install`.
set(prefix ${BINARY_DIR}/install-check)
file(REMOVE_RECURSE ${prefix} ${BINARY_DIR}/host-app-check)
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix}
    RESULT_VARIABLE rc OUTPUT_QUIET)
if(rc)
    message(FATAL_ERROR "install failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/host_app -B ${BINARY_DIR}/host-app-check
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_CXX_COMPILER=${CXX_COMPILER} RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "find_package(Vendamo) failed: ${rc}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY_DIR}/host-app-check RESULT_VARIABLE rc)
if(rc)
    message(FATAL_ERROR "the example host app does not build against the installed package: ${rc}")
endif()
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs vendamo OUTPUT_VARIABLE flags RESULT_VARIABLE rc)
if(rc OR NOT flags MATCHES "-lvendamo" OR NOT flags MATCHES "-ldraviton" OR NOT flags MATCHES "-lvplatform")
    message(FATAL_ERROR "pkg-config vendamo gives '${flags}' (${rc})")
endif()
