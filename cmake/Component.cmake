# Suites whose cases run one after another in one process as well as each in
# its own. CTest runs such a suite as a few processes that share its cases
# (tests/main/ShardedMain.cpp): a case then costs its own work, not a process
# start (a sanitized process costs a third of a second before its first
# case). The entry is <suite>[:<processes>], one process by default; the
# suites not listed run one process per case, because their cases share
# services or process-wide state. A suite joins the list once its executable
# passes whole (run it without arguments), also under load.
set(MORVI_SHARDED_SUITES
  os_dispatch os_foundation os_runtime os_coredata os_security os_net:2 os_rx os_ui:2
  os_device os_rarivu os_outside os_dyld os_mach os_social os_storekit os_webkit
  platform_nano platform_core:2 measurement_runtime measurement_store:3
  rudivoze_database:12 instanceid:3 macho:2 kit:3 app_core services auth:2
  DurudirKit:2)

# The seconds one shard of these suites takes in a parallel run on two
# cores (CTest's COST), <suite>:<seconds>. CTest starts the costliest tests
# first; a clean build has no timings of an earlier run, so without these it
# starts tests in the order they are defined, and a long shard defined last
# runs alone at the end of the run.
#
# CTest sorts by cost only among tests of one depth of dependencies, and
# starts the tests another one waits for before the rest. So every test
# requires the one fixture below: its cleanup step (`leftovers`, in the
# top CMakeLists.txt) waits for all of them, and all of them are sorted
# together by cost, whichever suite holds them.
set(MORVI_TEST_FIXTURE morvi_test_folders)
set(MORVI_SHARD_COSTS
  DurudirKit:230 os_security:105 rudivoze_database:100 app_core:90 instanceid:85 services:65
  measurement_store:55 auth:55 kit:50 os_foundation:50 os_net:25 macho:20)

# Stops the configuration when a file matching the patterns is neither
# listed nor excluded: the lists are written by hand, this only checks them.
function(_morvi_check_listed dir listed exclude)
  file(GLOB_RECURSE found ${ARGN})
  if(exclude)
    list(FILTER found EXCLUDE REGEX "${exclude}")
  endif()
  foreach(f IN LISTS found)
    if(NOT f IN_LIST listed)
      file(RELATIVE_PATH shown ${CMAKE_SOURCE_DIR} ${f})
      message(FATAL_ERROR "${shown} is in no target's source list: add it to the SOURCES or TEST_SOURCES of ${CMAKE_CURRENT_LIST_FILE}")
    endif()
  endforeach()
endfunction()

# The main of every test executable.
if(MORVI_TESTS)
  add_library(morvi_test_main STATIC ${CMAKE_CURRENT_LIST_DIR}/../tests/main/ShardedMain.cpp)
  target_link_libraries(morvi_test_main PUBLIC GTest::gtest os_dispatch)
  target_compile_options(morvi_test_main PRIVATE ${MORVI_TEST_CODE_OPTIONS})
  # Loaded into a test's child (LD_PRELOAD): the reads, looks, opens or
  # listings of one named file fail with a chosen errno.
  add_library(morvi_failing_reads MODULE ${CMAKE_CURRENT_LIST_DIR}/../tests/support/preload/FailingReads.c)
  target_link_libraries(morvi_failing_reads PRIVATE ${CMAKE_DL_LIBS})
  target_compile_options(morvi_failing_reads PRIVATE -fno-sanitize=all)
  target_link_options(morvi_failing_reads PRIVATE -fno-sanitize=all)
endif()

# Gives a library the include folder ${CMAKE_BINARY_DIR}/include/<target>,
# which holds one symbolic link, at the component's path from the repository
# root (<rel>), to its source folder: its headers keep their root-relative
# paths, and a component it does not link is not found.
function(morvi_include_folder target rel)
  set(folder ${CMAKE_BINARY_DIR}/include/${target})
  get_filename_component(parent ${folder}/${rel} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${CMAKE_SOURCE_DIR}/${rel} ${folder}/${rel} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${folder})
endfunction()

# morvi_component(<target>
#   SOURCES <files>...                    the library's sources, relative to
#                                         the calling folder
#   [TEST_SOURCES <files>...]             its tests' sources, relative to the
#                                         mirrored folder in tests/
#   [DEPS <targets or libraries>...]      public link dependencies
#   [PRIVATE_DEPS <libraries>...]         private link dependencies
#   [TEST_DEPS <libraries>...]            extra libraries for the test executable
#   [EXCLUDE <regex>])                    files under the folder that belong
#                                         to another target (a nested
#                                         component, a program's main)
#
# Builds one static library `<target>` (also `morvi::<target>`) from the
# listed sources and one GoogleTest executable from the listed test sources,
# registered with CTest. Headers are included by their path from the
# repository root: #include "os/foundation/Value.h". A library and its users
# see only its own headers and those of the libraries it links publicly
# (DEPS; its own sources also those of PRIVATE_DEPS): each library has an
# include folder of its own (morvi_include_folder). The test executables see
# the whole tree. A .cpp/.c file under the
# folder (or its tests' folder) that is neither listed nor excluded stops the
# configuration, so a new file cannot be left out of the build unnoticed.
function(morvi_component target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "SOURCES;TEST_SOURCES;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(srcs)
  foreach(f IN LISTS ARG_SOURCES)
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
  endforeach()
  set(tsrcs)
  foreach(f IN LISTS ARG_TEST_SOURCES)
    list(APPEND tsrcs ${CMAKE_SOURCE_DIR}/tests/${rel}/${f})
  endforeach()
  _morvi_check_listed(${CMAKE_CURRENT_SOURCE_DIR} "${srcs}" "${ARG_EXCLUDE}"
                      ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(MORVI_TESTS)
    _morvi_check_listed(${CMAKE_SOURCE_DIR}/tests/${rel} "${tsrcs}" "${ARG_EXCLUDE}"
                        ${CMAKE_SOURCE_DIR}/tests/${rel}/*.cpp)
  endif()
  if(NOT srcs)
    # A component whose sources are still to come builds as an empty library.
    # Written only when its text changes, so that configuring again leaves
    # the library and what links it as they are.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(CONFIGURE OUTPUT ${stub} CONTENT "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${target} STATIC ${srcs})
  add_library(morvi::${target} ALIAS ${target})
  morvi_include_folder(${target} ${rel})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})

  if(MORVI_TESTS)
    if(tsrcs)
      add_executable(${target}_tests ${tsrcs})
      target_include_directories(${target}_tests PRIVATE ${CMAKE_SOURCE_DIR})
      target_compile_options(${target}_tests PRIVATE ${MORVI_TEST_CODE_OPTIONS})
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                            morvi_version GTest::gtest GTest::gmock morvi_test_main)
      # CTest starts one process per test case: a position-dependent
      # executable is ready without applying millions of relocations first.
      target_link_options(${target}_tests PRIVATE -no-pie)
      target_compile_definitions(${target}_tests PRIVATE
        MORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        MORVI_BINARY_DIR="${CMAKE_BINARY_DIR}"
        MORVI_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/${rel}/fixtures"
        MORVI_FAILING_READS_LIB="$<TARGET_FILE:morvi_failing_reads>")
      morvi_test_programs(${target}_tests morvi_failing_reads)
      set(shards 0)
      foreach(entry IN LISTS MORVI_SHARDED_SUITES)
        if(entry STREQUAL target)
          set(shards 1)
        elseif(entry MATCHES "^${target}:([0-9]+)$")
          set(shards ${CMAKE_MATCH_1})
        endif()
      endforeach()
      if(shards GREATER 0)
        set(cost 0)
        foreach(entry IN LISTS MORVI_SHARD_COSTS)
          if(entry MATCHES "^${target}:([0-9]+)$")
            set(cost ${CMAKE_MATCH_1})
          endif()
        endforeach()
        math(EXPR last "${shards} - 1")
        foreach(i RANGE ${last})
          add_test(NAME ${target}_tests/shard${i} COMMAND ${target}_tests
                   WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
          set_tests_properties(${target}_tests/shard${i} PROPERTIES
            ENVIRONMENT "MORVI_TEST_SHARD=${i}/${shards}"
            TIMEOUT 1200 LABELS ${target} COST ${cost}
            FIXTURES_REQUIRED ${MORVI_TEST_FIXTURE})
        endforeach()
      else()
        gtest_discover_tests(${target}_tests
          WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
          DISCOVERY_TIMEOUT 60
          PROPERTIES TIMEOUT 300 LABELS ${target} FIXTURES_REQUIRED ${MORVI_TEST_FIXTURE})
        # A suite may give its longest cases more time: its TestTimeouts.cmake
        # is read by CTest after the discovered cases.
        set(timeouts "${CMAKE_SOURCE_DIR}/tests/${rel}/TestTimeouts.cmake")
        if(EXISTS "${timeouts}")
          set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${timeouts}")
        endif()
      endif()
    endif()
  endif()
endfunction()

# morvi_unity_apart(<target> <group> <files>... [<group> <files>...]...)
#
# A unity build compiles all of a target's sources as one file; sources
# whose names clash once joined (a using-directive at file scope, say) go to
# batches of their own instead: each <group> word (one without a dot) starts
# a batch, the files after it (relative to the calling folder, or absolute)
# join it, and the target's other sources stay one batch.
function(morvi_unity_apart target)
  if(NOT MORVI_UNITY)
    return()
  endif()
  get_target_property(srcs ${target} SOURCES)
  set_property(TARGET ${target} PROPERTY UNITY_BUILD_MODE GROUP)
  set_source_files_properties(${srcs} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${target})
  set(group "")
  foreach(word IN LISTS ARGN)
    if(NOT word MATCHES "\\.")
      set(group ${word})
      continue()
    endif()
    get_filename_component(file ${word} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(NOT group OR NOT file IN_LIST srcs)
      message(FATAL_ERROR "morvi_unity_apart(${target}): ${word} is not a source of the target after a group")
    endif()
    set_source_files_properties(${file} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()

# morvi_test_programs(<test target> <targets>...)
#
# The programs (or loadable modules) a test executable runs: they are built
# before the test executable is linked, not before its sources compile, so
# that a suite's unity batch compiles beside the product's instead of
# waiting, alone at the end of a build on few cores, for the last program.
function(morvi_test_programs target)
  foreach(program IN LISTS ARGN)
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS $<TARGET_FILE:${program}>)
  endforeach()
endfunction()
