include(${CMAKE_CURRENT_LIST_DIR}/pch.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/slow_tests.cmake)

# Project-wide compile options, applied to our own targets through vr_options.
add_library(vr_options INTERFACE)
target_compile_options(vr_options INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_compile_definitions(vr_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
# lld links the large sanitized test binaries several times faster than the default linker.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld VR_HAVE_LLD)
if(VR_HAVE_LLD)
  target_link_options(vr_options INTERFACE -fuse-ld=lld)
endif()
if(VR_SANITIZE)
  target_compile_options(vr_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(vr_options INTERFACE -fsanitize=address,undefined)
  # Position-independent, a sanitized program spends seconds of every start applying its 1.8
  # million relative relocations (the daemon: 7 of its 9 s to `version` on two busy cores), and
  # the tests start such programs by the hundred. Linked at a fixed address it has none.
  target_link_options(vr_options INTERFACE -no-pie)
endif()
if(VR_TSAN)
  # g++'s ThreadSanitizer does not model standalone fences, and Asio's reference counts by default
  # pair a release decrement with an acquire fence: every handler hand-over would be reported as
  # a race. Without std::atomic, Asio counts with full barriers, which the sanitizer understands.
  target_compile_options(vr_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_compile_definitions(vr_options INTERFACE BOOST_ASIO_DISABLE_STD_ATOMIC)
  target_link_options(vr_options INTERFACE -fsanitize=thread)
endif()
if(VR_FUZZ)
  # clang 14's function-type check cannot compile coroutines ("Cannot represent a difference
  # across sections"), and the library is full of them.
  target_compile_options(vr_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize=function -fno-omit-frame-pointer)
  target_link_options(vr_options INTERFACE -fsanitize=address,undefined)
endif()

# One test binary per component: every tests/*.cpp file of it, discovered by CTest.
function(vr_add_tests target)
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${target} ${test_sources})
  target_link_libraries(${target} PRIVATE ${ARGN} vr_options GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/testing)
  vr_precompile(${target} TEST)
  vr_unity(${target})
  # Plain case names: the printed parameter values would put object bytes (addresses among
  # them) into the names, which then change from build to build.
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT 300)
  vr_mark_slow_tests(${target})
endfunction()

# A component library from every .cpp below src/ (an interface library while it has none).
function(vr_add_component target)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/src/main\\.cpp$")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC src)
    target_link_libraries(${target} PUBLIC ${ARGN})
    vr_precompile(${target} LIBRARY)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE src)
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()
