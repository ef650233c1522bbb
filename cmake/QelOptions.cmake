# Shared compile settings for the project's own targets.

if(QEL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(QEL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT QEL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "QEL_SANITIZE must be empty, address or thread")
endif()

# qel_warnings(target): warnings as errors for code we write; third-party headers come in as SYSTEM.
function(qel_warnings target)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /WX /permissive- /wd4100)  # 4100: unused parameter
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
      -Wno-unused-parameter -Wnon-virtual-dtor)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wshadow=local)
    endif()
  endif()
endfunction()

# Fuzz builds instrument every library for coverage; only the fuzz targets link the fuzzer main.
if(QEL_BUILD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(WIN32)
  include(QelWindows)
endif()
