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

# cadenzo_add_test_suite(<folder> [SLOTS <n>] [GROUP <n>] [ALONE <regex>...] [LABEL <label>]
#                        [UNREGISTERED] DEPS <targets>...)
# One GoogleTest program, test_<folder>, of every .cpp in <folder> of the calling CMake file's
# folder, labelled <label> (default <folder>) in CTest. Its tests run in groups, one process a
# group (scripts/test-groups.py): the tests of one suite or one table, at most GROUP (default
# 10) at a time; a test matching an ALONE expression has a process of its own. A group passes
# only when every test it names ran and reported (scripts/run-test-group.py). SLOTS is how many of CTest's parallel slots each group takes (CTest's
# PROCESSORS, default 2): the test command gives CTest two slots a core, so suites whose tests
# mostly wait in real time (the player's playbacks) take one and run two a core, and the
# others run one a core. UNREGISTERED leaves the groups out of this folder's tests; the caller
# includes their file, test_<folder>_groups_include.cmake in this folder's build folder, where
# it wants them: for the programs that try this machinery out, whose groups are meant to fail
# (tests/machinery).
function(cadenzo_add_test_suite folder)
  cmake_parse_arguments(ARG "UNREGISTERED" "SLOTS;GROUP;LABEL" "DEPS;ALONE" ${ARGN})
  set(label ${folder})
  if(ARG_LABEL)
    set(label ${ARG_LABEL})
  endif()
  if(NOT ARG_SLOTS)
    set(ARG_SLOTS 2)
  endif()
  if(NOT ARG_GROUP)
    set(ARG_GROUP 10)
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  set(target test_${folder})
  add_executable(${target} ${srcs} ${CMAKE_SOURCE_DIR}/tests/common/TestMain.cpp)
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock Threads::Threads)
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${target} PRIVATE
    CADENZO_CORPUS_DIR="${CADENZO_CORPUS_DIR}"
    CADENZO_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    CADENZO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  cadenzo_test_build_options(${target} ${label})
  cadenzo_link_library_copies_first(${target} ${ARG_DEPS})

  # The groups are listed when CTest runs, from the program as built.
  set(TARGET ${target})
  set(LABEL ${label})
  set(SLOTS ${ARG_SLOTS})
  set(GROUP ${ARG_GROUP})
  set(EXE "${CMAKE_CURRENT_BINARY_DIR}/${target}")
  set(LIST_BASE "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups")
  set(SCRIPT "${CMAKE_SOURCE_DIR}/scripts/test-groups.py")
  set(WORKDIR "${CMAKE_CURRENT_BINARY_DIR}")
  set(ALONE_ARGS "")
  foreach(re IN LISTS ARG_ALONE)
    string(APPEND ALONE_ARGS " --alone [==[${re}]==]")
  endforeach()
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_groups_include.cmake")
  configure_file(${CMAKE_SOURCE_DIR}/cmake/TestGroupsInclude.cmake.in "${include_file}" @ONLY)
  if(NOT ARG_UNREGISTERED)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
  endif()
endfunction()

# cadenzo_link_library_copies_first(<target> <targets>...)
# An inline or template function that a library's header defines and both a test and the
# library call out of line has a copy in each object that calls it, and the linker keeps the
# first it meets: the test's, since a program's own objects come before the archives it links.
# Under the sanitizers the test's copy is not instrumented (cadenzo_test_build_options), so
# the library's own calls went unchecked. The project's static libraries that <target> links,
# directly or through others, are therefore linked whole in front of its objects: their
# copies come first and serve the library and the test alike. The libraries still follow the
# objects as usual, for the order of the system libraries they bring.
function(cadenzo_link_library_copies_first target)
  set(queue ${ARGN})
  set(seen)
  set(archives)
  while(queue)
    list(POP_FRONT queue dep)
    if(dep MATCHES "^\\$<LINK_ONLY:(.+)>$")
      set(dep "${CMAKE_MATCH_1}")
    endif()
    if(NOT TARGET "${dep}" OR dep IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${dep}")
    get_target_property(imported "${dep}" IMPORTED)
    if(imported)
      continue()
    endif()
    get_target_property(kind "${dep}" TYPE)
    if(kind STREQUAL "STATIC_LIBRARY")
      list(APPEND archives "$<TARGET_FILE:${dep}>")
    endif()
    get_target_property(more "${dep}" INTERFACE_LINK_LIBRARIES)
    if(more)
      list(APPEND queue ${more})
    endif()
  endwhile()
  if(archives)
    target_link_options(${target} PRIVATE
      "LINKER:--whole-archive" ${archives} "LINKER:--no-whole-archive")
  endif()
endfunction()

# cadenzo_test_build_options(<target> <label>)
# How the test programs are compiled. Their own code checks and need not be fast: it compiles
# with CADENZO_TEST_FLAGS, light optimisation and line tables only, which takes half the time
# of the build type's flags (measured on two cores: 679 s against 1,533 s for the six test
# programs). A precompiled header of what the tests share was slower still (984 s): each
# source then loads a header image of over 130 MB. The libraries under test keep the build
# type's flags.
set(CADENZO_TEST_FLAGS "-O1;-g1" CACHE STRING "Compile options of the test programs' own sources")
#
# Under the sanitizers the tests' own sources are not instrumented: the libraries under test
# are, whoever calls them, and instrumenting the test sources made them compile 2.7 times
# slower (48 s against 19 s for the biggest), three quarters of the sanitizer build. What a
# test's own code does wrong is seen only where it reaches into a library. The inline and
# template functions of the libraries' headers that a test calls too run the libraries'
# copies (cadenzo_link_library_copies_first), which cost no time to speak of: the engine's
# tests link in the same CPU time and grow by 1%.
function(cadenzo_test_build_options target label)
  target_compile_options(${target} PRIVATE ${CADENZO_TEST_FLAGS})
  if(CADENZO_SANITIZE)
    target_compile_options(${target} PRIVATE -fno-sanitize=all)
  endif()
endfunction()
