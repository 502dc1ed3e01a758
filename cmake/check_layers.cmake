cmake_minimum_required(VERSION 3.25)
# Fails when a file of one layer includes a header of a layer it may not use. Run as
# `cmake -DSOURCE_DIR=<repository> -P check_layers.cmake`; every library target depends on it.
#
# Allowed, per folder below src/tavoxa/ (a layer may always include itself):
set(allowed_common "")
set(allowed_platform "common")
set(allowed_tools "common;platform")
set(allowed_client "common;platform")
set(allowed_loop "common;platform;tools;client")

set(failures "")
foreach(layer common platform tools client loop)
  file(GLOB files "${SOURCE_DIR}/src/tavoxa/${layer}/*")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"tavoxa/[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE ".*\"tavoxa/([a-z_]+)/.*" "\\1" used "${line}")
      if(NOT used STREQUAL layer AND NOT used IN_LIST allowed_${layer})
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
        string(APPEND failures "  ${rel}: ${line}\n")
      endif()
    endforeach()
  endforeach()
endforeach()

# The installer's core uses the platform layer and the common helpers only.
file(GLOB files "${SOURCE_DIR}/installer/core/*")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"tavoxa/(tools|client|loop)/")
  foreach(line IN LISTS includes)
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    string(APPEND failures "  ${rel}: ${line}\n")
  endforeach()
endforeach()

# Only the platform layer includes the operating system's headers. The command's own signal
# handling (cli/) may include <signal.h>.
set(os_headers "unistd|fcntl|sys/[a-z_]+|poll|spawn|strings|signal|pwd|dirent|termios")
file(GLOB_RECURSE files
  "${SOURCE_DIR}/src/tavoxa/common/*" "${SOURCE_DIR}/src/tavoxa/tools/*"
  "${SOURCE_DIR}/src/tavoxa/client/*" "${SOURCE_DIR}/src/tavoxa/loop/*"
  "${SOURCE_DIR}/installer/core/*" "${SOURCE_DIR}/cli/*" "${SOURCE_DIR}/python/*.cc")
foreach(file IN LISTS files)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*<(${os_headers})\\.h>")
  foreach(line IN LISTS includes)
    if(file MATCHES "/cli/" AND line MATCHES "<signal\\.h>")
      continue()
    endif()
    file(RELATIVE_PATH rel "${SOURCE_DIR}" "${file}")
    string(APPEND failures "  ${rel}: ${line} (system headers belong in src/tavoxa/platform/)\n")
  endforeach()
endforeach()

if(failures)
  message(FATAL_ERROR "Includes that cross the layers the wrong way:\n${failures}")
endif()
