# Read by CTest after the discovered cases (app_tests_TESTS names them all).
#
# Every case keeps its temporary files, and those of the programs it starts,
# in a folder of its process's own (tests/main/ShardedMain.cpp), which goes
# as the process ends. A case CTest kills at its timeout (SIGKILL, its
# programs with it) leaves that folder: the cleanup step `leftovers` runs
# once every case has ended and removes it.
if(app_tests_TESTS)
  set_tests_properties(${app_tests_TESTS} PROPERTIES ENVIRONMENT "MORVI_TEST_OWN_TMPDIR=1")
endif()

# Cases whose real work (hundreds of screens built under the sanitizers)
# takes minutes when many suites share two cores.
set_tests_properties("ScreenReleaseTest.TwoHundredRoundTripsLeaveOnlyTheScreenOnTop"
                     PROPERTIES TIMEOUT 900)

# Cases that run the app with its six loopback services, as scripts/run
# runs it (each app start under the sanitizers keeps a core busy for
# seconds, the services and scripts another): they take the processors
# they use from a parallel run and never run beside one another, so that
# `ctest -j N` on a small machine does not pile them up until each waits
# out its timeout; the timeout only catches a hang.
set_tests_properties("RunCommandTest.CtrlCEndsTheAppAndEveryService"
                     "RunCommandTest.ASignedUpUserIsServedAtTheNextLaunchUntilTheReadmesReset"
                     PROPERTIES PROCESSORS 2 RESOURCE_LOCK morvi_app_with_services TIMEOUT 900)
# Four such runs at once.
set_tests_properties("ExitRunTest.AScriptFailingOnItsFirstLineEndsEveryRunCleanly"
                     PROPERTIES PROCESSORS 4 RESOURCE_LOCK morvi_app_with_services TIMEOUT 900)

# A case that configures the whole project twice (scripts/run's first
# configure, then the release preset's): minutes of CMake's own work when
# many suites share two cores, so it takes the processors it uses.
set_tests_properties("RunCommandTest.ItsFirstBuildIsTheReleasePresetsBuild"
                     PROPERTIES PROCESSORS 2 TIMEOUT 900)

# Cases that run the app five times over, under strace and with a second
# copy at once, against the measurement service in the test's process: they
# take the processors they use from a parallel run.
set_tests_properties("SecondCopyTest.ASecondCopyIsRefusedAndAKilledCopyLetsTheNextStart"
                     "SecondCopyTest.AnOrderlyEndWithAnUploadInFlightSendsNoBundleTwice"
                     "SecondCopyTest.AnOrderlyEndWaitsForTheHeldDeletionOfAnAnsweredUpload"
                     "SecondCopyTest.AStoreLetGoBeforeTheBoundEndsTheWaitAndSendsNoBundleTwice"
                     PROPERTIES PROCESSORS 2)
# A case that runs the app twice, once in a child process of its own (the
# control run) and once in its own process.
set_tests_properties("AppMeasurementTest.AStoreHeldFromTheStartGetsEveryEventOfTheControlRun"
                     PROPERTIES PROCESSORS 2)

# The seconds these cases take in a parallel run on two cores (COST): CTest
# starts the costliest first. A case that takes more than one processor
# starts only when that many are free at once, which in a busy run happens
# when another such case ends: costliest, they start at the beginning, one
# after another, while the rest of the run fills the other processors, and
# do not wait for the end of the run to run alone.
set_tests_properties("ExitRunTest.AScriptFailingOnItsFirstLineEndsEveryRunCleanly"
                     PROPERTIES COST 300)
set_tests_properties("RunCommandTest.ASignedUpUserIsServedAtTheNextLaunchUntilTheReadmesReset"
                     PROPERTIES COST 250)
set_tests_properties("RunCommandTest.CtrlCEndsTheAppAndEveryService"
                     "RunCommandTest.ItsFirstBuildIsTheReleasePresetsBuild"
                     "SecondCopyTest.ASecondCopyIsRefusedAndAKilledCopyLetsTheNextStart"
                     "SecondCopyTest.AnOrderlyEndWithAnUploadInFlightSendsNoBundleTwice"
                     "SecondCopyTest.AnOrderlyEndWaitsForTheHeldDeletionOfAnAnsweredUpload"
                     "SecondCopyTest.AStoreLetGoBeforeTheBoundEndsTheWaitAndSendsNoBundleTwice"
                     "AppMeasurementTest.AStoreHeldFromTheStartGetsEveryEventOfTheControlRun"
                     PROPERTIES COST 200)
set_tests_properties("ScreenReleaseTest.TwoHundredRoundTripsLeaveOnlyTheScreenOnTop"
                     PROPERTIES COST 100)

# The flood cases: each runs the app seven times with its six loopback
# services and the events service, four of those launches with calls under
# its container failing. They take the processors they use, never run
# beside the other runs with every service, and a parameterised case is
# named with its value ("<name>  # GetParam() = ..."): each is found by its
# name's beginning.
foreach(name IN LISTS app_tests_TESTS)
  if(name MATCHES "^Seeds/FailureFloodRunTest\\.")
    set_tests_properties("${name}" PROPERTIES PROCESSORS 2 RESOURCE_LOCK morvi_app_with_services
                         TIMEOUT 900 COST 250)
  endif()
endforeach()

# Cases that run the app many times, four launches at once, each on a copy
# of a container saved by a first launch: calls under a folder of defaults
# failing once, one call of the start of each launch and every so many
# after it, in about eighty-five launches; and every kind of call the app
# makes on its own files interrupted every second time, in twelve. They
# take the processors they use.
set_tests_properties("OneFailedLookRunTest.EverySavedSettingIsKeptWhicheverLookListingOrOpenFailsOnce"
                     PROPERTIES PROCESSORS 4 TIMEOUT 1800 COST 300)
set_tests_properties("InterruptedCallsRunTest.EveryCallInterruptedEverySecondTimeLeavesWhatAnUninterruptedLaunchLeaves"
                     PROPERTIES PROCESSORS 4 TIMEOUT 900 COST 100)
