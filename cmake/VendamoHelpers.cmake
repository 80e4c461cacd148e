# vendamo_test_compile_options(<target>)
# How test code compiles: every test executable, and the host of their shared precompiled header,
# which must be compiled the same way for the header to be used.
function(vendamo_test_compile_options target)
    # Test code drives the libraries and waits on them; optimising it buys no run time and costs about
    # two fifths of its compile time, which is most of a cold CI run's.
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug>:-O0>)
    # Test executables are not position independent: a position-independent one is relocated by the
    # loader at every start, and CTest starts one per suite, some 480 times a tree (under
    # AddressSanitizer, a fifth of a start).
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    # Test code is built under AddressSanitizer alone: the undefined-behaviour checks take a third of
    # its compile time under Clang (more under GCC), and they look for faults in the code under test,
    # which keeps them. AddressSanitizer still stops a test that dereferences null.
    if(VENDAMO_SANITIZE)
        target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
    endif()
endfunction()

# The time-out of one test case, and of a test registered without one of its own. On a busy two-core
# machine under the sanitizers nearly every case takes ten seconds at most (scripts/ci-under-load.sh
# measures it), so it only ends a hang; a suite with longer cases sets its own.
set(VENDAMO_CASE_TIMEOUT 120)

# vendamo_add_tests(NAME <exe> SOURCES <files...> LIBS <targets...> [TSAN] [TIMEOUT <seconds>]
#                   [COSTS <suite>=<seconds>...])
# One test executable per module. CTest runs each of its test suites as one test, in one process; the
# test main (testing/test_main.cpp) gives each case TIMEOUT seconds (VENDAMO_CASE_TIMEOUT by default;
# more for suites whose tests spawn and kill processes many times over). TSAN marks threaded suites for
# `make test-tsan`.
# COSTS names long suites that are listed late, with their rough seconds under the sanitizers: with no
# timings from an earlier run (a fresh CI clone) CTest starts tests in the order listed, and one long
# suite started last holds up the whole run. CTest starts tests of higher COST first; only the order
# counts. Long suites listed early need none: moved to the front as well, the store and crash suites
# ran all at once beside suites bounded in real time, and on two cores under ThreadSanitizer two of
# those ran out of time.
function(vendamo_add_tests)
    if(NOT VENDAMO_TESTS)
        return()
    endif()
    cmake_parse_arguments(T "TSAN" "NAME;TIMEOUT" "SOURCES;LIBS;COSTS" ${ARGN})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT ${VENDAMO_CASE_TIMEOUT})
    endif()
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} vendamo_test_main Threads::Threads)
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    # Most of a test source's compile time goes to the test framework's headers and ours: a unity
    # build compiles the whole suite as one source and parses them once. The suite's sources then
    # share one translation unit, so their file-local helpers need distinct names.
    if(VENDAMO_UNITY_BUILD)
        set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 0)
    endif()
    vendamo_test_compile_options(${T_NAME})
    if(VENDAMO_TEST_PCH)
        target_precompile_headers(${T_NAME} REUSE_FROM vendamo_test_pch)
    endif()
    set(label unit)
    if(T_TSAN)
        set(label tsan)
        set_property(GLOBAL APPEND PROPERTY VENDAMO_TSAN_TESTS ${T_NAME})
    endif()
    # The suites are listed right after each link, beside the rest of the parallel build: CTest reads
    # the include files one after the other before its first test starts, and listing every executable
    # there held a cold run up while nothing else ran (half a minute under the sanitizers). Should the
    # list be missing or older than the executable, CTest lists the suites when it starts (as
    # gtest_discover_tests does in PRE_TEST mode).
    set(base ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME})
    set(lister ${PROJECT_SOURCE_DIR}/cmake/VendamoListSuites.cmake)
    # Set after the suites are listed, so that a change of cost needs no new listing. A suite that is
    # gone leaves its line without effect: CTest sets properties only on tests it has.
    set(costs "")
    foreach(entry IN LISTS T_COSTS)
        if(NOT entry MATCHES "^([^=]+)=([0-9]+)$")
            message(FATAL_ERROR "vendamo_add_tests(${T_NAME}): COSTS entry \"${entry}\" is not <suite>=<seconds>")
        endif()
        string(APPEND costs "  set_tests_properties([==[${T_NAME}:${CMAKE_MATCH_1}]==] PROPERTIES COST ${CMAKE_MATCH_2})\n")
    endforeach()
    file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"if(EXISTS [==[$<TARGET_FILE:${T_NAME}>]==])
  if(NOT EXISTS [==[${base}_suites.cmake]==] OR
     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN [==[$<TARGET_FILE:${T_NAME}>]==] OR
     NOT [==[${base}_suites.cmake]==] IS_NEWER_THAN [==[${lister}]==])
    set(EXECUTABLE [==[$<TARGET_FILE:${T_NAME}>]==])
    set(WORKING_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
    set(LABEL ${label})
    set(CASE_TIMEOUT ${T_TIMEOUT})
    set(SUITES_FILE [==[${base}_suites.cmake]==])
    include([==[${lister}]==])
  endif()
  include([==[${base}_suites.cmake]==])
${costs}else()
  add_test(${T_NAME}_NOT_BUILT ${T_NAME}_NOT_BUILT)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
    add_custom_command(TARGET ${T_NAME} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -DEXECUTABLE=$<TARGET_FILE:${T_NAME}> -DWORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}
            -DLABEL=${label} -DCASE_TIMEOUT=${T_TIMEOUT} -DSUITES_FILE=${base}_suites.cmake -P ${lister}
        VERBATIM)
endfunction()

# vendamo_default_test_timeouts()
# Called at the end of a folder's CMakeLists.txt that registers tests with add_test: each of its tests
# without a TIMEOUT of its own gets the time-out of one case (vendamo_add_tests' default). CTest has
# none, and a hung test would hold CI until the machine's own limit.
function(vendamo_default_test_timeouts)
    get_property(tests DIRECTORY PROPERTY TESTS)
    foreach(test IN LISTS tests)
        get_test_property(${test} TIMEOUT timeout)
        if(NOT timeout)
            set_tests_properties(${test} PROPERTIES TIMEOUT ${VENDAMO_CASE_TIMEOUT})
        endif()
    endforeach()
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

# vendamo_compiler_cache()
# Every C and C++ compile goes through ccache when it is installed, with its settings on the compile's
# own command line, so that `cmake --build` caches as `make` does:
# - paths are taken relative to the checkout and the build folder is not hashed, so that a fresh clone
#   in the folder of an earlier one (a CI run) hits that one's objects;
# - the precompiled headers' build time and predefined macros are taken as they are; otherwise ccache
#   caches no compile that uses one;
# - depend mode: ccache keys a result on the headers the compiler's own dependency file names, hashed
#   after the compile, and stores none when one of them changed while the compiler ran. Its default
#   mode hashes them from a preprocessor run before the compile: a header edited in between left the
#   object of the new header under the key of the old one, served to every tree with the old header.
#   Depend mode also skips that preprocessor run on every miss. It hits only in the folder a result was made in
#   (unity sources and precompiled headers name the checkout's path anyway);
# - a namespace of its own: depend mode looks results up through the same manifests as the default
#   mode, and those the default mode stored in a shared cache may hold such an object.
# scripts/tests/compiler_cache_test.sh holds these settings to that.
macro(vendamo_compiler_cache)
    find_program(CCACHE_PROGRAM ccache)
    find_program(VENDAMO_ENV_PROGRAM env)
    if(CCACHE_PROGRAM AND VENDAMO_ENV_PROGRAM)
        set(CMAKE_C_COMPILER_LAUNCHER ${VENDAMO_ENV_PROGRAM} CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}
            CCACHE_NOHASHDIR=true CCACHE_SLOPPINESS=pch_defines,time_macros CCACHE_DEPEND=true
            CCACHE_NAMESPACE=vendamo-depend ${CCACHE_PROGRAM})
        set(CMAKE_CXX_COMPILER_LAUNCHER ${CMAKE_C_COMPILER_LAUNCHER})
    endif()
endmacro()

# vendamo_reproducible_pch(<target>)
# The compiler cache keys every compile that uses a precompiled header on the header's bytes. Clang
# writes the times of the files it was made from into it, and a fresh checkout (every CI run) gives
# them new times: every compile that used it then missed the cache. Without the times the header is
# the same bytes from one checkout to the next.
function(vendamo_reproducible_pch target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE -Xclang -fno-pch-timestamp)
    endif()
endfunction()

# vendamo_use_library_pch(<target>)
# A library module parses the common headers from the tree's shared precompiled header, when there is one.
function(vendamo_use_library_pch target)
    if(VENDAMO_LIB_PCH)
        target_precompile_headers(${target} REUSE_FROM vendamo_library_pch)
    endif()
endfunction()

# vendamo_hidden_symbols(<target>)
# Code that goes into one of the three shared libraries is compiled with hidden symbols: each library
# exports what its *_EXPORT macro marks (platform/core/vplatform_export.h, libinfo/draviton_export.h,
# libinfo/vendamo_export.h) and nothing else. Programs, emulators and loadable modules keep the
# compiler's default.
function(vendamo_hidden_symbols target)
    set_target_properties(${target} PROPERTIES C_VISIBILITY_PRESET hidden CXX_VISIBILITY_PRESET hidden
        VISIBILITY_INLINES_HIDDEN ON)
endfunction()

# vendamo_library_warnings(<target>)
# Checks kept on the three libraries' own code alone (not on tests, emulators or programs). Exit
# destroys objects of static storage while library threads (a PIN pad's worker, an HTTP transfer) may
# still be running and read them: a library keeps no such object with a destructor. Where one must be
# destroyed, the marks of platform/core/exit_time_destructor.h silence the check around it, with the
# reason. Clang alone has the check; it fails the build in every Clang tree, sanitizer trees too
# (scripts/tests/library_exit_destructors_test.py holds that).
function(vendamo_library_warnings target)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
        target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Werror=exit-time-destructors>)
    endif()
endfunction()

# vplatform_area(<area> SOURCES <files...> [LIBS <targets...>])
# An object library of the platform layer. LIBS are what its code needs at link time.
function(vplatform_area area)
    cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
    add_library(vplatform_${area} OBJECT ${A_SOURCES})
    vendamo_hidden_symbols(vplatform_${area})
    vendamo_library_warnings(vplatform_${area})
    target_include_directories(vplatform_${area} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(vplatform_${area} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${A_LIBS})
    vendamo_use_library_pch(vplatform_${area})
endfunction()

# vplatform_backend_module(<name> SOURCES <files...> [LIBS <targets...>])
# A backend of the platform layer whose system libraries (LIBS) only that backend needs: a shared
# object libvplatform-<name> beside libvplatform, installed with it, that libvplatform opens when a host
# first picks the backend. It exports what VPLATFORM_EXPORT marks, as libvplatform does.
function(vplatform_backend_module name)
    cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
    add_library(vplatform_${name} SHARED ${B_SOURCES})
    vendamo_hidden_symbols(vplatform_${name})
    vendamo_library_warnings(vplatform_${name})
    set_target_properties(vplatform_${name} PROPERTIES OUTPUT_NAME vplatform-${name}
        VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR} INSTALL_RPATH "$ORIGIN")
    target_include_directories(vplatform_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    # Public: the backend's own header names its library's types.
    target_link_libraries(vplatform_${name} PUBLIC vplatform ${B_LIBS})
    if(NOT VENDAMO_SANITIZE AND NOT VENDAMO_TSAN AND NOT VENDAMO_FUZZ)
        target_link_options(vplatform_${name} PRIVATE LINKER:--no-undefined)
    endif()
    include(GNUInstallDirs)
    install(TARGETS vplatform_${name} COMPONENT sdk LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    # Built with the SDK's libraries (the module itself links libvplatform), so that a host that picks
    # the backend finds it beside them.
    add_dependencies(draviton vplatform_${name})
endfunction()

# vendamo_module(<name> LIBRARY <draviton|vendamo> SOURCES <files...> [LIBS <targets...>])
# A module's code as an object library that joins its deliverable. A module's tests link the object
# library and what it needs (LIBS), so that one module's tests build without the others.
function(vendamo_module name)
    cmake_parse_arguments(M "" "LIBRARY" "SOURCES;LIBS" ${ARGN})
    add_library(${name} OBJECT ${M_SOURCES})
    vendamo_hidden_symbols(${name})
    vendamo_library_warnings(${name})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC nlohmann_json::nlohmann_json Threads::Threads ${M_LIBS})
    target_link_libraries(${M_LIBRARY} PRIVATE ${name})
    vendamo_use_library_pch(${name})
    set_property(GLOBAL APPEND PROPERTY VENDAMO_${M_LIBRARY}_MODULES ${name})
endfunction()

# vendamo_library_objects(<draviton|vendamo> [LIBS <targets...>])
# Called once the library's modules exist. Makes <library>_objects, an interface target that puts the
# library's code into a program as object files, for programs that reach its internals (vendamo-cli and
# its tests): the shared library exports only its public API. Such a program must not also load the
# shared library, or it would hold two copies of the library's state. LIBS: what the code links besides
# its modules (the objects of the library below).
function(vendamo_library_objects library)
    cmake_parse_arguments(L "" "" "LIBS" ${ARGN})
    get_property(modules GLOBAL PROPERTY VENDAMO_${library}_MODULES)
    add_library(${library}_objects INTERFACE)
    # Usage requirements through the module targets, object files through the sources: an object
    # library's objects go only into a target that links it directly.
    target_link_libraries(${library}_objects INTERFACE ${modules} ${L_LIBS})
    foreach(module IN LISTS modules)
        target_sources(${library}_objects INTERFACE $<TARGET_OBJECTS:${module}>)
    endforeach()
endfunction()

# vendamo_check_unity_names()
# Called once all targets exist. Before anything compiles, it checks every unity-built target's sources
# (those not kept out of the batches) for file-local names they share (scripts/check-unity-names.sh):
# such a pair would meet in one translation unit, where two functions of one name silently become
# overloads.
function(vendamo_check_unity_names)
    if(NOT VENDAMO_UNITY_BUILD)
        return()
    endif()
    set(lines "")
    set(all_sources "")
    set(dirs ${PROJECT_SOURCE_DIR})
    while(dirs)
        list(POP_FRONT dirs dir)
        get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        list(APPEND dirs ${subdirs})
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            get_target_property(unity ${target} UNITY_BUILD)
            if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY" OR NOT unity)
                continue()
            endif()
            get_target_property(sources ${target} SOURCES)
            get_target_property(source_dir ${target} SOURCE_DIR)
            foreach(source IN LISTS sources)
                if(NOT source MATCHES "\\.(cpp|cc|cxx|c)$" OR source MATCHES "\\$<")
                    continue()
                endif()
                cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
                get_source_file_property(skip ${path} DIRECTORY ${source_dir} SKIP_UNITY_BUILD_INCLUSION)
                if(skip)
                    continue()
                endif()
                string(APPEND lines "${target} ${path}\n")
                list(APPEND all_sources ${path})
            endforeach()
            add_dependencies(${target} vendamo_unity_names)
        endforeach()
    endwhile()
    set(list_file ${PROJECT_BINARY_DIR}/unity-sources.txt)
    file(WRITE ${list_file}.in "${lines}")
    configure_file(${list_file}.in ${list_file} COPYONLY)
    list(REMOVE_DUPLICATES all_sources)
    set(stamp ${PROJECT_BINARY_DIR}/unity-names.stamp)
    add_custom_command(OUTPUT ${stamp}
        COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-unity-names.sh ${list_file}
        COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
        DEPENDS ${PROJECT_SOURCE_DIR}/scripts/check-unity-names.sh ${list_file} ${all_sources}
        COMMENT "Checking that the sources of each unity-built target keep their file-local names distinct"
        VERBATIM)
    add_custom_target(vendamo_unity_names DEPENDS ${stamp})
endfunction()
