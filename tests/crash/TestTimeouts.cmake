# Read by CTest after the discovered cases (crash_tests_TESTS names them all).

# A case whose traced child sends a report on the urgent road, which gives
# the whole exchange a real 2 s: beside the rest of a parallel run on a small
# machine the exchange under strace and the sanitizers takes longer, run
# after run. It runs alone; a run that still runs out of time is run again
# (see durabilityTrace).
set_tests_properties("LifecycleTest.TheUrgentRoadSyncsEachMoveAndTheRemovalOfTheSentPackage"
                     PROPERTIES RUN_SERIAL TRUE)
