# Precompiled headers: the heavy third-party headers most translation units pull in, parsed once
# per build instead of once per file. The libraries share one PCH and the test binaries another
# (the tests add GoogleTest and its pthread define), so each is compiled only once.
set(VR_PCH_HEADERS
  <algorithm> <array> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional> <span>
  <string> <string_view> <thread> <utility> <variant> <vector>
  <boost/system/result.hpp> <fmt/format.h> <nlohmann/json.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp>
  <boost/asio/experimental/parallel_group.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/asio/this_coro.hpp> <boost/asio/thread_pool.hpp> <boost/asio/use_awaitable.hpp>)
set(VR_TEST_PCH_HEADERS ${VR_PCH_HEADERS} <boost/asio/use_future.hpp> <filesystem> <fstream>
  <future> <gmock/gmock.h> <gtest/gtest.h>)

# Gives `target` the PCH of its kind (LIBRARY or TEST): the first target of a kind compiles it,
# the others reuse it.
function(vr_precompile target kind)
  get_property(owner GLOBAL PROPERTY VR_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    if(kind STREQUAL "TEST")
      target_precompile_headers(${target} PRIVATE ${VR_TEST_PCH_HEADERS})
    else()
      target_precompile_headers(${target} PRIVATE ${VR_PCH_HEADERS})
    endif()
    set_property(GLOBAL PROPERTY VR_PCH_OWNER_${kind} ${target})
  endif()
endfunction()

# Unity builds: a target's files compiled a few at a time as one translation unit, so that the
# templates they share (GoogleTest's, Asio's coroutine machinery, the JSON readers) are
# instantiated and optimised once per batch instead of once per file. Names local to a file
# (anonymous namespaces, using-declarations) must therefore be unique within the target: the
# test binaries and vr_core are built this way. Batches of ten leave enough translation units
# to keep two cores busy to the end of a build.
set(VR_UNITY_BATCH 10 CACHE STRING "Source files per unity translation unit")
function(vr_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VR_UNITY_BATCH})
  # g++ takes every file of a batch for a header, and warns of each coroutine frame that holds
  # a type of an anonymous namespace.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endfunction()
