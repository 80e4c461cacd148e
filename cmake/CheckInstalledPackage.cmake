# Installs the build into a scratch prefix and uses it as a host app's maker would, with the system's
# C++ compiler in its default mode:
#   - no internal header is installed, and each installed header compiles on its own from the
#     installed tree, without the headers of the libraries' private dependencies (stand-ins for them,
#     first on the include path, turn any include of one into an error);
#   - examples/host_app builds with find_package(Vendamo) and with the README's pkg-config line;
#   - both builds run against the maker's-server emulator (run-with-maker): they complete start-up
#     and exit 0, and a start-up that fails (a token the server does not know) exits non-zero.
# PLANT puts one fault into the installed package before the builds, to show the check refuses it:
#   no-runpath  libvendamo carries no RUNPATH (only the CMake route is checked)
#   pc-prefix   the pkg-config files name a prefix the package is not in (only that route is checked)
# With PAYMENTS, vendamo-cli is installed beside the SDK, and examples/payment_host is built both ways
# instead and run by examples/payment_host/run_against_sims.sh, with the till lines of the README's
# quick start, against the installed vendamo-cli's emulators, each in a process of its own: a sale, a
# refund and a void through each gateway, every one approved, by each build.
# Run with cmake -DBINARY_DIR=... -DSOURCE_DIR=... -DCXX_COMPILER=... -DOPENSSL_INCLUDE_DIR=...
#   -DRUNNER=<run-with-maker> -DWORK=<scratch folder> [-DPLANT=...] [-DPAYMENTS=ON] -P CheckInstalledPackage.cmake
set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})

# The reason, then what the step printed, as they stand (an error message would be re-wrapped).
function(fail reason details)
    message(STATUS "${reason}:\n${details}")
    message(FATAL_ERROR "${reason}")
endfunction()

function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc)
        fail("${what} (exit ${rc})" "${out}")
    endif()
endfunction()

# A program built against the package, run against the emulator: start-up completes with the
# merchant token the server knows, and fails, non-zero, with one it does not.
function(check_host_app route program)
    execute_process(COMMAND ${RUNNER} ${WORK}/run ${program} {token} {url} {ca}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc OR NOT out MATCHES "start-up succeeded")
        fail("the host app built ${route} did not start (exit ${rc})" "${out}")
    endif()
    execute_process(COMMAND ${RUNNER} ${WORK}/run ${program} unknown-token {url} {ca}
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(NOT rc EQUAL 1 OR NOT out MATCHES "start-up failed")
        fail("the host app built ${route} did not report a failed start-up with exit 1 (exit ${rc})" "${out}")
    endif()
endfunction()

run("install failed" ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix} --component sdk)
if(PAYMENTS)
    run("vendamo-cli's install failed" ${CMAKE_COMMAND} --install ${BINARY_DIR} --prefix ${prefix} --component cli)
    set(example payment_host)
    set(program "payment host")
else()
    set(example host_app)
    set(program "host app")
endif()

if(PLANT STREQUAL "no-runpath")
    file(GLOB libraries ${prefix}/lib*/libvendamo.so.*.*.*)
    foreach(library IN LISTS libraries)
        file(RPATH_REMOVE FILE ${library})
    endforeach()
elseif(PLANT STREQUAL "pc-prefix")
    file(MAKE_DIRECTORY ${WORK}/elsewhere)
    file(GLOB pc_files ${prefix}/lib*/pkgconfig/*.pc)
    foreach(pc IN LISTS pc_files)
        file(READ ${pc} text)
        string(REGEX REPLACE "(^|\n)prefix=[^\n]*" "\\1prefix=${WORK}/elsewhere" text "${text}")
        file(WRITE ${pc} "${text}")
    endforeach()
elseif(PLANT)
    message(FATAL_ERROR "unknown fault to plant: ${PLANT}")
endif()

# Stand-ins for the headers of the libraries' private dependencies, each an #error.
set(blocked ${WORK}/private-dependencies)
file(GLOB openssl_headers RELATIVE ${OPENSSL_INCLUDE_DIR} ${OPENSSL_INCLUDE_DIR}/openssl/*.h)
if(NOT openssl_headers)
    message(FATAL_ERROR "no OpenSSL header found under '${OPENSSL_INCLUDE_DIR}' to stand in for")
endif()
foreach(header IN LISTS openssl_headers ITEMS sqlite3.h sqlcipher/sqlite3.h curl/curl.h expat.h duktape.h
        httplib.h)
    file(WRITE ${blocked}/${header} "#error \"a host app must not need ${header}\"\n")
endforeach()
set(block_flags "-I${blocked}")

# The stand-ins must bite, or the builds below would prove nothing.
file(WRITE ${WORK}/probe.cpp "#include <openssl/evp.h>\n#include <sqlite3.h>\nint main() { return 0; }\n")
execute_process(COMMAND ${CXX_COMPILER} ${block_flags} -fsyntax-only ${WORK}/probe.cpp
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc OR NOT out MATCHES "must not need openssl/evp.h" OR NOT out MATCHES "must not need sqlite3.h")
    fail("includes of <openssl/evp.h> and <sqlite3.h> are not refused by the stand-ins" "${out}")
endif()

if(NOT PLANT AND NOT PAYMENTS)
    set(include_root ${prefix}/include/vendamo)
    file(GLOB_RECURSE headers RELATIVE ${include_root} ${include_root}/*.h)
    if(NOT headers)
        message(FATAL_ERROR "no header installed under ${include_root}")
    endif()
    set(internal)
    foreach(header IN LISTS headers)
        if(header MATCHES "(^|/)(detail|tests|fuzz)/|openssl_[a-z_]*\\.h$|/simulated_radio\\.h$|/tillora_impl\\.h$|/sqlite_[a-z_]*\\.h$")
            list(APPEND internal ${header})
        endif()
    endforeach()
    if(internal)
        message(FATAL_ERROR "internal headers are installed: ${internal}")
    endif()

    # Each installed header alone in a source of its own: it must find all it includes among the
    # installed ones, and need no private dependency.
    set(sources "")
    foreach(header IN LISTS headers)
        string(MAKE_C_IDENTIFIER ${header} name)
        file(WRITE ${WORK}/headers/${name}.cpp "#include <${header}>\n")
        string(APPEND sources " ${name}.cpp")
    endforeach()
    file(WRITE ${WORK}/headers/CMakeLists.txt "
cmake_minimum_required(VERSION 3.25)
project(installed_headers LANGUAGES CXX)
find_package(Vendamo REQUIRED)
add_library(installed_headers OBJECT ${sources})
target_link_libraries(installed_headers PRIVATE Vendamo::vendamo)
")
    run("find_package(Vendamo) failed for the header check"
        ${CMAKE_COMMAND} -S ${WORK}/headers -B ${WORK}/headers/build -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${block_flags}")
    run("an installed header does not compile on its own"
        ${CMAKE_COMMAND} --build ${WORK}/headers/build --parallel 2)
endif()

if(NOT PLANT OR PLANT STREQUAL "no-runpath")
    run("find_package(Vendamo) failed for the example ${program}"
        ${CMAKE_COMMAND} -S ${SOURCE_DIR}/examples/${example} -B ${WORK}/cmake-route -DCMAKE_PREFIX_PATH=${prefix}
        -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${block_flags}")
    run("the example ${program} does not build with CMake against the installed package"
        ${CMAKE_COMMAND} --build ${WORK}/cmake-route)
    if(NOT PAYMENTS)
        check_host_app("with CMake" ${WORK}/cmake-route/host_app)
    endif()
endif()

if(NOT PLANT OR PLANT STREQUAL "pc-prefix")
    # The pkg-config line as the README gives it, run by the shell, with the system's compiler.
    file(STRINGS ${SOURCE_DIR}/README.md lines REGEX "^    c\\+\\+ app\\.cpp .*pkg-config")
    list(LENGTH lines count)
    if(NOT count EQUAL 1)
        message(FATAL_ERROR "the README gives ${count} pkg-config lines for app.cpp, not one: ${lines}")
    endif()
    string(STRIP "${lines}" line)
    string(REGEX REPLACE "^c\\+\\+ " "\"${CXX_COMPILER}\" ${block_flags} " line "${line}")
    file(MAKE_DIRECTORY ${WORK}/pkg-config-route)
    file(COPY_FILE ${SOURCE_DIR}/examples/${example}/main.cpp ${WORK}/pkg-config-route/app.cpp)
    set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
    execute_process(COMMAND sh -c "${line}" WORKING_DIRECTORY ${WORK}/pkg-config-route
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc)
        fail("the README's pkg-config line does not build the ${program} (exit ${rc})" "${line}\n${out}")
    endif()
    execute_process(COMMAND pkg-config --libs vendamo OUTPUT_VARIABLE flags)
    if(flags MATCHES "-l(ssl|crypto|curl|expat|duktape|sqlcipher)( |$)")
        message(FATAL_ERROR "pkg-config vendamo hands a private dependency to the host app: '${flags}'")
    endif()
    if(NOT PAYMENTS)
        check_host_app("with the README's pkg-config line" ${WORK}/pkg-config-route/app)
    endif()
endif()

if(PAYMENTS)
    execute_process(COMMAND bash ${SOURCE_DIR}/examples/payment_host/run_against_sims.sh ${prefix}/bin/vendamo-cli
                            ${WORK}/sims ${WORK}/cmake-route/payment_host ${WORK}/pkg-config-route/app
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(rc)
        fail("payment_host, built from the installed package, did not get every payment approved (exit ${rc})"
            "${out}")
    endif()
    message(STATUS "${out}")
endif()
