# Reproducible Windows modules: the same sources, tools and dependencies give the same bytes,
# whatever folder the checkout is in and whenever it is built (scripts/repro.sh builds twice
# and compares). Every flag that serves this is here; the toolchain file includes this file, so
# that the third-party libraries built with it (scripts/windows-deps.sh) get the same flags.
#
# - Paths: the compiler writes file names into the objects (__FILE__ in Boost's exception
#   locations, the debug information's file and folder names); -ffile-prefix-map writes the
#   checkout's own path as /qel-helper and the build folder's, wherever it is, as
#   /qel-helper/build, so that the release's build folder and the tested one give the same DLL.
#   The DLL's .gnu_debuglink carries a checksum of the debug file, so a path in the debug file
#   alone would change the DLL too. (gdb: "set substitute-path /qel-helper <checkout>" finds the
#   sources.)
# - Time: the linker puts the link time into the PE header; --no-insert-timestamp writes 0.
#   objcopy and strip, which write the DLL and its debug file again (qel_split_debug_info), put
#   in the time of their run unless SOURCE_DATE_EPOCH says otherwise: they run under
#   QEL_REPRO_PE_TOOL_ENV, which sets it to the same 0. Nothing else of ours reads the clock at
#   build time (no __DATE__ or __TIME__).
get_filename_component(QEL_REPRO_CHECKOUT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
# A flag for the shell that runs the compiler: quoted when the path holds a blank.
function(qel_repro_map out from to)
  set(flag "-ffile-prefix-map=${from}=${to}")
  if(flag MATCHES " ")
    set(flag "\"${flag}\"")
  endif()
  set(${out} "${flag}" PARENT_SCOPE)
endfunction()
qel_repro_map(QEL_REPRO_PATH_FLAGS "${QEL_REPRO_CHECKOUT}" /qel-helper)
if(CMAKE_BINARY_DIR)
  # Later maps are tried first: the build folder's own comes after the checkout's.
  qel_repro_map(QEL_REPRO_BUILD_MAP "${CMAKE_BINARY_DIR}" /qel-helper/build)
  string(APPEND QEL_REPRO_PATH_FLAGS " ${QEL_REPRO_BUILD_MAP}")
endif()
# The toolchain file, and so this file, is read more than once in a configure run: a flag goes
# into a variable only when it is not there yet.
macro(qel_repro_append var flags)
  string(FIND " ${${var}} " " ${flags} " qel_repro_at)
  if(qel_repro_at EQUAL -1)
    string(APPEND ${var} " ${flags}")
  endif()
endmacro()
qel_repro_append(CMAKE_C_FLAGS_INIT "${QEL_REPRO_PATH_FLAGS}")
qel_repro_append(CMAKE_CXX_FLAGS_INIT "${QEL_REPRO_PATH_FLAGS}")
foreach(kind EXE SHARED MODULE)
  qel_repro_append(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,--no-insert-timestamp")
endforeach()
set(QEL_REPRO_PE_TOOL_ENV "${CMAKE_COMMAND}" -E env SOURCE_DATE_EPOCH=0)
