# The include rule of the backend's layers: a folder includes only from itself and the folders
# below it. Run as a test: cmake -DROOT=<source tree> -P check_layers.cmake; fails naming each breach.

# Lowest first. A new backend folder takes its place here; the core is no layer and stays apart.
set(layers base dashboard/shell runtime document-store/model document-store/persistence document-store/engine sdk
    app-base dashboard/backend)

if(NOT ROOT)
  message(FATAL_ERROR "check_layers: pass -DROOT=<source tree>")
endif()

# The layer a path inside the tree belongs to, or "core", or "" for anything else.
function(layer_of path out)
  set(found "")
  foreach(l ${layers} core)
    string(LENGTH "${l}/" n)
    string(SUBSTRING "${path}" 0 ${n} head)
    if(head STREQUAL "${l}/")
      set(found ${l})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

set(breaches "")
set(allowed "")
foreach(layer ${layers})
  list(APPEND allowed ${layer})
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${layer}/*.h ${ROOT}/${layer}/*.hpp ${ROOT}/${layer}/*.cpp)
  foreach(src ${sources})
    # Tests and fuzz targets may start a real core to talk to.
    set(may ${allowed})
    if(src MATCHES "/(tests|fuzz)/")
      list(APPEND may core)
    endif()
    # The core bridge is the one place that runs the core inside the process.
    if(src MATCHES "^app-base/core-bridge/")
      list(APPEND may core)
    endif()
    file(STRINGS ${ROOT}/${src} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" target "${line}")
      layer_of(${target} to)
      if(to STREQUAL "")
        continue()
      endif()
      list(FIND may ${to} ok)
      if(ok EQUAL -1)
        string(APPEND breaches "\n  ${src} (${layer}) includes ${target} (${to})")
      endif()
    endforeach()
  endforeach()
endforeach()

if(breaches)
  message(FATAL_ERROR "a folder includes from a folder above it or from the core:${breaches}")
endif()
message(STATUS "every include looks down the layers: ${layers}")
