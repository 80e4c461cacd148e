# Installs the build into a scratch prefix, then checks what a host app sees after `make install`:
#   - no internal header is installed (no detail/ folder, no OpenSSL wrapper, no simulator API);
#   - the example host app and a source that includes every installed header build with
#     find_package while OpenSSL's headers are out of reach: a folder that stands in for them, first
#     on the include path, turns any include of one into an error;
#   - the pkg-config files name the three libraries.
# Run with cmake -DBINARY_DIR=... -DSOURCE_DIR=... -DCXX_COMPILER=... -DOPENSSL_INCLUDE_DIR=... -P
set(prefix ${BINARY_DIR}/install-check)
set(work ${BINARY_DIR}/host-app-check)
file(REMOVE_RECURSE ${prefix} ${work})

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc)
        message(FATAL_ERROR "${what} (exit ${rc}):\n${out}")
    endif()
endfunction()

run("install failed" ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix})

set(include_root ${prefix}/include/vendamo)
file(GLOB_RECURSE headers RELATIVE ${include_root} ${include_root}/*.h)
if(NOT headers)
    message(FATAL_ERROR "no header installed under ${include_root}")
endif()
set(internal)
foreach(header IN LISTS headers)
    if(header MATCHES "(^|/)detail/|(^|/)tests/|openssl_[a-z_]*\\.h$|/simulated_radio\\.h$")
        list(APPEND internal ${header})
    endif()
endforeach()
if(internal)
    message(FATAL_ERROR "internal headers are installed: ${internal}")
endif()

# Stand-ins for every OpenSSL header, each an #error.
set(blocked ${work}/no-openssl)
file(GLOB openssl_headers ${OPENSSL_INCLUDE_DIR}/openssl/*.h)
if(NOT openssl_headers)
    message(FATAL_ERROR "no OpenSSL header found under '${OPENSSL_INCLUDE_DIR}' to stand in for")
endif()
foreach(header IN LISTS openssl_headers)
    get_filename_component(name ${header} NAME)
    file(WRITE ${blocked}/openssl/${name} "#error \"a host app must not need OpenSSL's headers\"\n")
endforeach()
set(block_flags "-I${blocked}")

# The stand-ins must bite, or the builds below would prove nothing.
file(WRITE ${work}/probe.cpp "#include <openssl/evp.h>\nint main() { return 0; }\n")
execute_process(COMMAND ${CXX_COMPILER} ${block_flags} -fsyntax-only ${work}/probe.cpp
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
if(NOT rc)
    message(FATAL_ERROR "an include of <openssl/evp.h> compiles despite the stand-ins")
endif()

run("find_package(Vendamo) failed for the example host app"
    ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/host_app -B ${work}/host_app -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${block_flags}")
run("the example host app does not build against the installed package"
    ${CMAKE_COMMAND} --build ${work}/host_app)

# Every installed header, in one source: each must find what it includes among the installed ones.
set(all_headers "")
foreach(header IN LISTS headers)
    string(APPEND all_headers "#include <${header}>\n")
endforeach()
file(WRITE ${work}/all_headers/all_headers.cpp "${all_headers}")
file(WRITE ${work}/all_headers/CMakeLists.txt [=[
cmake_minimum_required(VERSION 3.25)
project(installed_headers LANGUAGES CXX)
set(CMAKE_CXX_STANDARD 20)
find_package(Vendamo REQUIRED)
add_library(installed_headers OBJECT all_headers.cpp)
target_link_libraries(installed_headers PRIVATE Vendamo::vendamo)
]=])
run("find_package(Vendamo) failed for the header check"
    ${CMAKE_COMMAND} -S ${work}/all_headers -B ${work}/all_headers/build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${block_flags}")
run("the installed headers do not compile on their own"
    ${CMAKE_COMMAND} --build ${work}/all_headers/build)

set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
execute_process(COMMAND pkg-config --cflags --libs vendamo OUTPUT_VARIABLE flags RESULT_VARIABLE rc)
if(rc OR NOT flags MATCHES "-lvendamo" OR NOT flags MATCHES "-ldraviton" OR NOT flags MATCHES "-lvplatform")
    message(FATAL_ERROR "pkg-config vendamo gives '${flags}' (${rc})")
endif()
if(flags MATCHES "-l(ssl|crypto)( |$)")
    message(FATAL_ERROR "pkg-config vendamo hands OpenSSL to the host app: '${flags}'")
endif()
