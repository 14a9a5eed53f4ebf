# Read by CTest after the discovered cases (crash_tests_TESTS names them all).

# A case whose traced child sends a report on the urgent road, which gives
# the whole exchange a real 2 s: beside the rest of a parallel run on a small
# machine the exchange under strace and the sanitizers takes longer, run
# after run. It runs alone; a run that still runs out of time is run again
# (see durabilityTrace).
set_tests_properties("LifecycleTest.TheUrgentRoadSyncsEachMoveAndTheRemovalOfTheSentPackage"
                     PROPERTIES RUN_SERIAL TRUE)

# Six rounds of three child runs (two crashing together, then the run that
# sends their reports), each child waiting for the loopback services: on a
# loaded machine that is more than the default allows for a whole case.
set_tests_properties("DozedudezarSharedFolderTest.TwoProcessesCrashingTogetherEachDeliverTheirCrashOnce"
                     PROPERTIES TIMEOUT 900)

# Two hundred child runs killed at random moments, and thirty placed in each
# window of a report's end: well under a minute on two cores of their own,
# more beside the rest of a parallel run on a small machine.
set_tests_properties(
  "DozedudezarReportKillTest.TwoHundredKillsAtRandomMomentsLoseNoReportAndSendNoneWithoutItsRecords"
  PROPERTIES TIMEOUT 600)
# A parameterised case is named with its value ("<name>  # GetParam() = ..."):
# each window's case is found by its name's beginning.
foreach(name IN LISTS crash_tests_TESTS)
  if(name MATCHES "^Windows/DozedudezarReportSeamTest\\.ThirtyKillsInTheWindow")
    set_tests_properties("${name}" PROPERTIES TIMEOUT 600)
  endif()
endforeach()

# Six thousand reports and packages sent by one launch of the reporting
# controller to the loopback service in the sanitized test process (each
# upload its own TLS exchange), after the same with ten of each: minutes on
# two cores, more beside the rest of a parallel run.
set_tests_properties(
  "DozedudezarPassingErrorsTest.ThreeThousandReportsAndPackagesKeepToTheDescriptorsOfTen"
  PROPERTIES TIMEOUT 1800)

# Eight hundred reports and packages, each launch given up to ten minutes.
set_tests_properties(
  "DozedudezarPassingErrorsTest.ALaunchWithSixtyFourDescriptorsLosesNoReport"
  PROPERTIES TIMEOUT 1800)

# A launch sending fifteen hundred waiting packages, and one sending sixty-one
# reports, each to the loopback service in the sanitized test process: a
# minute or two on two cores, each launch given up to nine minutes beside
# the rest of a parallel run.
set_tests_properties(
  "DozedudezarWaitingReportsTest.FifteenHundredWaitingPackagesGoAFewAtATimeWithinTheLimit"
  "DozedudezarWaitingReportsTest.AnUrgentStartWithSixtyReportsWaitingReturnsWithinItsBound"
  PROPERTIES TIMEOUT 1200)

# Children run launch after launch with calls failing (a few seconds each,
# each launch given up to its cap); a removal that fails before the mend
# makes its launch wait out its cap of a minute and a half. The failed
# listings' case runs thirty such launches, each followed by a normal one:
# about a minute on a core of its own.
foreach(name IN LISTS crash_tests_TESTS)
  if(name MATCHES "^(Removals/SentPackageRemovalTest|Looks/FailedLookTest|Records/PackagedWholeTest|Listings/FailedListingTest)\\.")
    set_tests_properties("${name}" PROPERTIES TIMEOUT 900)
  endif()
endforeach()

# The seconds the longest of these cases take in a clean parallel run on two
# cores (COST): CTest starts the costliest first, and a clean build has no
# timings of an earlier run. Left in the order they are defined, the
# longest, the three thousand reports, started two thirds into the run and
# was the last to end, seven minutes later.
set_tests_properties(
  "DozedudezarPassingErrorsTest.ThreeThousandReportsAndPackagesKeepToTheDescriptorsOfTen"
  PROPERTIES COST 450)
set_tests_properties(
  "DozedudezarReportKillTest.TwoHundredKillsAtRandomMomentsLoseNoReportAndSendNoneWithoutItsRecords"
  PROPERTIES COST 110)
set_tests_properties(
  "DozedudezarPassingErrorsTest.ALaunchWithSixtyFourDescriptorsLosesNoReport"
  "DozedudezarWaitingReportsTest.FifteenHundredWaitingPackagesGoAFewAtATimeWithinTheLimit"
  PROPERTIES COST 90)
foreach(name IN LISTS crash_tests_TESTS)
  if(name MATCHES "^Listings/FailedListingTest\\.")
    set_tests_properties("${name}" PROPERTIES COST 190)
  endif()
endforeach()
