# Cases whose real work (hundreds of screens built under the sanitizers)
# takes minutes when many suites share two cores.
set_tests_properties("ScreenReleaseTest.TwoHundredRoundTripsLeaveOnlyTheScreenOnTop"
                     PROPERTIES TIMEOUT 900)
