# Settings of the Windows build (included from QelOptions.cmake when WIN32).

if(MSVC)
  # The sources are UTF-8: text literals keep their bytes whatever the machine's code page.
  add_compile_options(/utf-8)
endif()

# qel_version_resource(<out-var> <name> <major> <minor> <patch> <tweak>
#                      [FILE_NAME <file>] [DESCRIPTION <text>])
# Generates <name>_version.rc, the version resource (VS_VERSION_INFO) of a DLL with the given file
# and product version, and stores its path in <out-var>; added to a target's sources, the resource
# compiler (windres, rc) builds it into the module. FILE_NAME defaults to <name>.dll.
function(qel_version_resource out name major minor patch tweak)
  cmake_parse_arguments(ARG "" "FILE_NAME;DESCRIPTION" "" ${ARGN})
  foreach(part major minor patch tweak)
    if(NOT "${${part}}" MATCHES "^[0-9]+$" OR ${${part}} GREATER 65535)
      message(FATAL_ERROR "qel_version_resource(${name}): ${part} '${${part}}' is not a 16-bit number")
    endif()
  endforeach()
  set(QEL_VERSION_MAJOR ${major})
  set(QEL_VERSION_MINOR ${minor})
  set(QEL_VERSION_PATCH ${patch})
  set(QEL_VERSION_TWEAK ${tweak})
  set(QEL_VERSION_INTERNAL_NAME ${name})
  set(QEL_VERSION_FILE_NAME ${name}.dll)
  if(ARG_FILE_NAME)
    set(QEL_VERSION_FILE_NAME ${ARG_FILE_NAME})
  endif()
  set(QEL_VERSION_DESCRIPTION ${name})
  if(ARG_DESCRIPTION)
    set(QEL_VERSION_DESCRIPTION ${ARG_DESCRIPTION})
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${name}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/version.rc.in ${file} @ONLY)
  set(${out} ${file} PARENT_SCOPE)
endfunction()

# qel_split_debug_info(<target>): the shipped DLL carries no symbols and no debug information;
# both go to <file>.debug beside it, which the DLL names in its .gnu_debuglink section, so that a
# debugger (gdb, or WinDbg through a DWARF plug-in) finds them there. MSVC keeps them in the .pdb
# its linker writes anyway.
function(qel_split_debug_info target)
  if(MSVC OR NOT CMAKE_OBJCOPY OR NOT CMAKE_STRIP)
    return()
  endif()
  set(dll $<TARGET_FILE:${target}>)
  # QEL_REPRO_PE_TOOL_ENV (cmake/QelReproducible.cmake): the PE time stamp these tools write.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${QEL_REPRO_PE_TOOL_ENV} ${CMAKE_OBJCOPY} --only-keep-debug ${dll} ${dll}.debug
    COMMAND ${QEL_REPRO_PE_TOOL_ENV} ${CMAKE_STRIP} --strip-all ${dll}
    COMMAND ${QEL_REPRO_PE_TOOL_ENV} ${CMAKE_OBJCOPY} --add-gnu-debuglink=${dll}.debug ${dll}
    WORKING_DIRECTORY $<TARGET_FILE_DIR:${target}>
    COMMENT "Moving the debug information of ${target} to $<TARGET_FILE_NAME:${target}>.debug"
    VERBATIM)
endfunction()

# Cross-built test programs run under Wine through a small launcher in the build folder: it keeps
# Wine quiet and off any display, runs in the prefix QEL_WINEPREFIX unless WINEPREFIX says
# otherwise (a ctest by hand never touches the user's own prefix), and starts the prefix's
# wineserver and services itself when none run.
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  set(QEL_WINEPREFIX "${CMAKE_BINARY_DIR}/wineprefix" CACHE PATH
    "Wine prefix of the test programs when WINEPREFIX is not set")
  list(GET CMAKE_CROSSCOMPILING_EMULATOR 0 QEL_WINE)
  get_filename_component(wine_name "${QEL_WINE}" NAME)
  if(wine_name MATCHES "^wine")
    get_filename_component(wine_dir "${QEL_WINE}" DIRECTORY)
    find_program(QEL_WINESERVER NAMES wineserver HINTS "${wine_dir}" NO_CMAKE_FIND_ROOT_PATH)
    if(NOT QEL_WINESERVER)
      message(FATAL_ERROR "No wineserver beside ${QEL_WINE}")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/wine-run.sh.in
      ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
  endif()
endif()
