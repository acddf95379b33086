# Slow tests start first.
#
# CTest, running tests in parallel (`ctest -j N`), starts those of highest COST first. On a fresh
# build it has no timings of its own yet, so a test that waits on a real far end (a namespace, a
# peer program, a 12 s handshake) might start last and keep the whole run waiting for it alone.
# Such tests are marked by the name of their GoogleTest suite, so that no CMake file changes:
#
#   a suite whose name ends in `RealPeer`, for example
#     TEST_F(OpenvpnRealPeer, TrafficFlowsThroughTheTunnel)
#     INSTANTIATE_TEST_SUITE_P(Protocols, FallbackRealPeer, ...)
#   gets COST 1000 and the label `real-peer`.
#
# `ctest -L real-peer` runs only those tests, `ctest -LE real-peer` all the others.

set(VR_SLOW_TEST_PATTERN "^([^/.]+/)?[^/.]*RealPeer[.]")
set(VR_SLOW_TEST_COST 1000)

# Marks the slow tests of `target`, whose tests gtest_discover_tests lists in `${target}_TESTS`.
# Call it after gtest_discover_tests: the script runs when CTest reads the test list, after the
# discovered tests are defined.
function(vr_mark_slow_tests target)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}_slow.cmake")
  file(WRITE "${script}"
    "foreach(test IN LISTS ${target}_TESTS)\n"
    "  if(test MATCHES \"${VR_SLOW_TEST_PATTERN}\")\n"
    "    set_tests_properties(\"\${test}\" PROPERTIES COST ${VR_SLOW_TEST_COST} LABELS real-peer)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${script}")
endfunction()
