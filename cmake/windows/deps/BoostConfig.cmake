# Boost 1.74 as the Windows build prepares it: the headers, Boost.Chrono, Boost.Thread and
# Boost.Program_options. Defines Boost::headers, Boost::boost, Boost::system, Boost::chrono,
# Boost::thread and Boost::program_options, and the variables FindBoost reads back from a Boost
# package.
include("${CMAKE_CURRENT_LIST_DIR}/QelBoostTargets.cmake")
# Boost::boost is the older name of the headers; Boost.System is header-only since 1.69.
foreach(name boost system)
  if(NOT TARGET Boost::${name})
    add_library(Boost::${name} INTERFACE IMPORTED)
    set_target_properties(Boost::${name} PROPERTIES INTERFACE_LINK_LIBRARIES Boost::headers)
  endif()
endforeach()

get_filename_component(Boost_INCLUDE_DIR "${CMAKE_CURRENT_LIST_DIR}/../../../include" ABSOLUTE)
set(Boost_INCLUDE_DIRS "${Boost_INCLUDE_DIR}")
set(Boost_VERSION 1.74.0)
set(Boost_VERSION_STRING 1.74.0)
set(Boost_VERSION_MAJOR 1)
set(Boost_VERSION_MINOR 74)
set(Boost_VERSION_PATCH 0)
set(Boost_LIB_VERSION 1_74)

foreach(comp IN LISTS Boost_FIND_COMPONENTS)
  if(comp STREQUAL "headers" OR comp STREQUAL "chrono" OR comp STREQUAL "thread"
     OR comp STREQUAL "system" OR comp STREQUAL "program_options")
    set(Boost_${comp}_FOUND TRUE)
  else()
    set(Boost_${comp}_FOUND FALSE)
    if(Boost_FIND_REQUIRED_${comp})
      set(Boost_FOUND FALSE)
      set(Boost_NOT_FOUND_MESSAGE "Boost.${comp} is not built for this Windows build")
    endif()
  endif()
endforeach()
