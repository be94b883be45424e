# The layer check against one-file trees: it must refuse every include that reaches up or into
# the core, and pass the ones that look down. cmake -DWORK=<scratch dir> -P check_layers_selftest.cmake
if(NOT WORK)
  message(FATAL_ERROR "check_layers_selftest: pass -DWORK=<scratch dir>")
endif()

# file | what it includes | PASS or FAIL
set(cases
  "runtime/runtime.hpp|document-store/model/cbor_item.hpp|FAIL"
  "document-store/persistence/persistence.hpp|document-store/engine/store_error.hpp|FAIL"
  "document-store/model/cbor.cpp|document-store/persistence/sqlite.hpp|FAIL"
  "document-store/engine/store.cpp|sdk/app.hpp|FAIL"
  "base/result.hpp|runtime/runtime.hpp|FAIL"
  "sdk/app.cpp|core/core.h|FAIL"
  "document-store/persistence/tests/support/x.hpp|document-store/engine/store.hpp|FAIL"
  "sdk/signing.hpp|document-store/engine/signing.hpp|PASS"
  "document-store/engine/store.hpp|document-store/persistence/persistence.hpp|PASS"
  "document-store/persistence/render.hpp|runtime/runtime.hpp|PASS"
  "runtime/runtime.hpp|base/result.hpp|PASS"
  "document-store/model/cbor.hpp|document-store/model/cbor_item.hpp|PASS"
  "sdk/tests/app_core_test.cpp|core/tests/support/core_process.h|PASS"
  "runtime/tests/runtime_test.cpp|gtest/gtest.h|PASS"
  "dashboard/shell/assets.hpp|runtime/runtime.hpp|FAIL"
  "dashboard/backend/app_context.cpp|dashboard/shell/context.hpp|PASS"
  "app-base/core-bridge/kernel.cpp|core/core.h|PASS"
  "app-base/rpc_bridge.cpp|core/core.h|FAIL"
  "app-base/signal_bus.hpp|dashboard/backend/app_context.hpp|FAIL"
  "dashboard/backend/app_context.cpp|app-base/rpc_bridge.hpp|PASS"
)

set(failures "")
set(n 0)
foreach(c ${cases})
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 file)
  list(GET parts 1 target)
  list(GET parts 2 want)
  math(EXPR n "${n} + 1")
  set(tree ${WORK}/case-${n})
  file(REMOVE_RECURSE ${tree})
  file(WRITE ${tree}/${file} "// case ${n}\n#include <vector>\n  #  include \"${target}\"  // why\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${tree} -P ${CMAKE_CURRENT_LIST_DIR}/check_layers.cmake
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(want STREQUAL "PASS" AND NOT rc EQUAL 0)
    string(APPEND failures "\n  ${file} including ${target} was refused: ${err}")
  elseif(want STREQUAL "FAIL")
    string(FIND "${err}" "${file} " named)
    if(rc EQUAL 0 OR named EQUAL -1)
      string(APPEND failures "\n  ${file} including ${target} was not refused by name: ${err}")
    endif()
  endif()
  file(REMOVE_RECURSE ${tree})
endforeach()

if(failures)
  message(FATAL_ERROR "the layer check misjudged:${failures}")
endif()
