# Small helpers shared by the folders' CMake files.

# cadenzo_add_library(<target> <dir> [DEPS <targets>...])
# A static library of every .cpp under <dir>; an interface library while the folder holds headers only.
# Every library made here is recorded in the global property CADENZO_LIBRARIES, so that the
# test that links all of them into one program picks up a new folder by itself.
function(cadenzo_add_library target dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  set_property(GLOBAL APPEND PROPERTY CADENZO_LIBRARIES ${target})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# cadenzo_add_test_suite(<label> [SLOTS <n>] DEPS <targets>...)
# One GoogleTest program of every .cpp in tests/<label>, labelled <label> in CTest. SLOTS is how
# many of CTest's parallel slots each test takes (CTest's PROCESSORS, default 2): the test
# command gives CTest two slots a core, so suites whose tests mostly wait in real time (the
# player's playbacks) take one and run two a core, and the others run one a core.
function(cadenzo_add_test_suite label)
  cmake_parse_arguments(ARG "" "SLOTS" "DEPS" ${ARGN})
  if(NOT ARG_SLOTS)
    set(ARG_SLOTS 2)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${label}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${label})
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    CADENZO_CORPUS_DIR="${CADENZO_CORPUS_DIR}"
    CADENZO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CADENZO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${label} TIMEOUT 600 PROCESSORS ${ARG_SLOTS})
endfunction()
