# Precompiled headers. gtest and nlohmann-json dominate the compile time of each source; parsing them
# once per tree instead of once per source more than halves the build. Two hosts, because a library
# source (-fPIC) cannot use a header precompiled for an executable (-fPIE): every test executable
# reuses one, every library and emulator the other. Only third-party and standard headers go in, so
# editing our own headers never invalidates them.
# Through a precompiled header GCC 12 no longer treats the standard library as a system header for
# its flow-based checks, and reports its known false positives inside std::string as our code's. So
# a tree built this way leaves those checks out: the sanitizer trees use it, the plain tree (the
# warning gate) does not.
option(VENDAMO_PCH "Precompile the heavy third-party headers (sanitizer trees)" OFF)
set(VENDAMO_PCH_COMMON <nlohmann/json.hpp> <algorithm> <atomic> <chrono> <cstdint> <functional> <map>
    <memory> <mutex> <optional> <set> <string> <string_view> <thread> <vector>)
function(vendamo_pch_hosts)
    if(NOT VENDAMO_PCH)
        return()
    endif()
    add_compile_options(-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict)
    set(stub ${PROJECT_BINARY_DIR}/vendamo_pch_stub.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "int main() { return 0; }\n")
    add_library(vendamo_library_pch OBJECT ${stub})
    target_link_libraries(vendamo_library_pch PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(vendamo_library_pch PRIVATE ${VENDAMO_PCH_COMMON})
    if(VENDAMO_TESTS)
        add_executable(vendamo_test_pch ${stub})
        target_link_libraries(vendamo_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
        target_precompile_headers(vendamo_test_pch PRIVATE <gtest/gtest.h> ${VENDAMO_PCH_COMMON}
            <filesystem> <fstream> <future> <sstream>)
    endif()
endfunction()

# vendamo_use_pch(<target> LIBRARY|TEST)
function(vendamo_use_pch target kind)
    if(NOT VENDAMO_PCH)
        return()
    endif()
    if(kind STREQUAL "TEST")
        target_precompile_headers(${target} REUSE_FROM vendamo_test_pch)
    else()
        target_precompile_headers(${target} REUSE_FROM vendamo_library_pch)
    endif()
endfunction()

# vendamo_add_tests(NAME <exe> SOURCES <files...> LIBS <targets...> [TSAN])
# One test executable per module, discovered by CTest. TSAN marks threaded suites for `make test-tsan`.
function(vendamo_add_tests)
    if(NOT VENDAMO_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "TSAN" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    vendamo_use_pch(${T_NAME} TEST)
    # One label only: discovered tests take their properties as a flat list, so a second label would
    # be read as a property name.
    set(label unit)
    if(T_TSAN)
        set(label tsan)
        set_property(GLOBAL APPEND PROPERTY VENDAMO_TSAN_TESTS ${T_NAME})
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${label} TIMEOUT 120)
endfunction()

# vendamo_add_fuzzer(NAME <exe> SOURCES <files...> LIBS <targets...>)
function(vendamo_add_fuzzer)
    if(NOT VENDAMO_FUZZ)
        return()
    endif()
    cmake_parse_arguments(F "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer,address)
    set_property(GLOBAL APPEND PROPERTY VENDAMO_FUZZERS ${F_NAME})
endfunction()

# vendamo_add_bench(NAME <exe> SOURCES <files...> LIBS <targets...>)
function(vendamo_add_bench)
    if(NOT (VENDAMO_BENCH AND benchmark_FOUND))
        return()
    endif()
    cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
    target_include_directories(${B_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    set_property(GLOBAL APPEND PROPERTY VENDAMO_BENCHES ${B_NAME})
endfunction()

# vplatform_area(<area> SOURCES <files...> [LIBS <targets...>])
# An object library of the platform layer. LIBS are what its code needs at link time.
function(vplatform_area area)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_library(vplatform_${area} OBJECT ${A_SOURCES})
    target_include_directories(vplatform_${area} PUBLIC ${PROJECT_SOURCE_DIR})
    vendamo_use_pch(vplatform_${area} LIBRARY)
    target_link_libraries(vplatform_${area} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${A_LIBS})
endfunction()

# vendamo_module(<name> LIBRARY <draviton|vendamo> SOURCES <files...> [LIBS <targets...>])
# A module's code as an object library that joins its deliverable. A module's tests link the object
# library and what it needs (LIBS), so that one module's tests build without the others.
function(vendamo_module name)
    cmake_parse_arguments(M "" "LIBRARY" "SOURCES;LIBS" ${ARGN})
    add_library(${name} OBJECT ${M_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    vendamo_use_pch(${name} LIBRARY)
    target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${M_LIBS})
    target_link_libraries(${M_LIBRARY} PRIVATE ${name})
endfunction()
