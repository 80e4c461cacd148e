# Run after each link of a test executable, and by CTest before its tests when that list is missing or
# stale (see vendamo_add_tests): lists the executable's test suites and writes one CTest test per suite
# to SUITES_FILE, each running its suite's cases in one process under a time-out per case
# (testing/test_main.cpp).
# A test is named <executable>:<suite>, as suites of one name live in more than one executable.
# Inputs: EXECUTABLE, WORKING_DIR, LABEL, CASE_TIMEOUT (seconds), SUITES_FILE.
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
    WORKING_DIRECTORY "${WORKING_DIR}"
    TIMEOUT 60
    OUTPUT_VARIABLE listing
    ERROR_VARIABLE listing_errors
    RESULT_VARIABLE status)
if(NOT status EQUAL 0)
    message(FATAL_ERROR "${EXECUTABLE} --gtest_list_tests failed (${status}):\n${listing}${listing_errors}")
endif()

# Only names matter here: characters that CMake's lists read as separators or brackets go first (a
# value-parameterised case prints its parameter after the name).
string(REGEX REPLACE "[][;\\\\]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
    if(line MATCHES "^([^ ]+)\\.( |$)")
        set(suite "${CMAKE_MATCH_1}")
        if(suite MATCHES "^DISABLED_|/DISABLED_")
            set(suite "")
        else()
            list(APPEND suites "${suite}")
            set(cases_${suite} 0)
        endif()
    elseif(suite AND line MATCHES "^  ([^ ]+)" AND NOT CMAKE_MATCH_1 MATCHES "^DISABLED_")
        math(EXPR cases_${suite} "${cases_${suite}} + 1")
    endif()
endforeach()

get_filename_component(program "${EXECUTABLE}" NAME)
set(content "")
foreach(suite IN LISTS suites)
    if(cases_${suite} EQUAL 0)
        continue()
    endif()
    # The watchdog bounds every case and what lies between cases; CTest's own time-out stays behind it
    # for the case where the watchdog cannot fire.
    math(EXPR suite_timeout "${CASE_TIMEOUT} * (${cases_${suite}} + 2)")
    string(APPEND content
        "add_test([==[${program}:${suite}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==]"
        " --case_timeout=${CASE_TIMEOUT})\n"
        "set_tests_properties([==[${program}:${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
        " LABELS ${LABEL} TIMEOUT ${suite_timeout})\n")
endforeach()
file(WRITE "${SUITES_FILE}" "${content}")
