# morvi_component(<target>
#   [DEPS <targets or libraries>...]      public link dependencies
#   [PRIVATE_DEPS <libraries>...]         private link dependencies
#   [TEST_DEPS <libraries>...]            extra libraries for the test executable
#   [EXCLUDE <regex>])                    sources to leave out of the library
#                                         (and test sources to leave out of
#                                         its tests: a nested component)
#
# Builds one static library from every .cpp/.c file under the calling folder
# (recursively), and one GoogleTest executable from every .cpp under the
# mirrored folder in tests/, registered with CTest. Headers are included by
# their path from the repository root: #include "os/foundation/Value.h".
function(morvi_component target)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(ARG_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  if(NOT srcs)
    # A component whose sources are still to come builds as an empty library.
    set(stub ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${stub} "// no sources yet\n")
    set(srcs ${stub})
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads PRIVATE ${ARG_PRIVATE_DEPS})

  if(MORVI_TESTS)
    file(GLOB_RECURSE tsrcs CONFIGURE_DEPENDS
         ${CMAKE_SOURCE_DIR}/tests/${rel}/*.cpp)
    if(ARG_EXCLUDE)
      list(FILTER tsrcs EXCLUDE REGEX "${ARG_EXCLUDE}")
    endif()
    if(tsrcs)
      add_executable(${target}_tests ${tsrcs})
      target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      # CTest starts one process per test case: a position-dependent
      # executable is ready without applying millions of relocations first.
      target_link_options(${target}_tests PRIVATE -no-pie)
      target_compile_definitions(${target}_tests PRIVATE
        MORVI_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        MORVI_BINARY_DIR="${CMAKE_BINARY_DIR}"
        MORVI_TEST_FIXTURES="${CMAKE_SOURCE_DIR}/tests/${rel}/fixtures")
      gtest_discover_tests(${target}_tests
        WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
        DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 LABELS ${target})
    endif()
  endif()
endfunction()
