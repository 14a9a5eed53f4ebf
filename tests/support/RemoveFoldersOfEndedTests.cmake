# cmake -P RemoveFoldersOfEndedTests.cmake
#
# A suite's cleanup step (a CTest fixture's cleanup, run once every case of
# the suite has ended): removes the temporary folders that test processes
# left, <TMPDIR>/morvi-test-process-<pid> (see tests/main/ShardedMain.cpp),
# of every process that is gone. A process ends through its way out, which
# removes its folder; one that CTest killed at its timeout (SIGKILL, its
# programs with it) cannot. A folder of a process still running (another
# run sharing TMPDIR) is kept. Says what it removed.
set(tmp "$ENV{TMPDIR}")
if(tmp STREQUAL "")
  set(tmp "/tmp")
endif()
file(GLOB folders LIST_DIRECTORIES true "${tmp}/morvi-test-process-*")
foreach(folder IN LISTS folders)
  get_filename_component(name "${folder}" NAME)
  if(NOT IS_DIRECTORY "${folder}" OR NOT name MATCHES "^morvi-test-process-([0-9]+)$")
    continue()
  endif()
  if(EXISTS "/proc/${CMAKE_MATCH_1}")
    continue()
  endif()
  file(REMOVE_RECURSE "${folder}")
  message("removed ${folder}, left by test process ${CMAKE_MATCH_1}")
endforeach()
