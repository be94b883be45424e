# vorn_persistence: SQLite storage of documents, log, trash and bans, and the rendering into
# "rendered.db". vorn_store: the engine (types, pipelines, write rules) that stores through it.
file(GLOB persistence_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/persistence/*.cpp)
file(GLOB engine_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/engine/*.cpp)
if(persistence_srcs AND engine_srcs)
  add_library(vorn_persistence ${persistence_srcs})
  target_link_libraries(vorn_persistence PUBLIC vorn_docmodel vorn_runtime SQLite::SQLite3 Threads::Threads)
  add_library(vorn_store ${engine_srcs})
  target_link_libraries(vorn_store PUBLIC vorn_persistence)
  vorn_precompile(vorn_store ${VORN_RUNTIME_PCH})
  vorn_folder_tests(store_persistence DIR ${CMAKE_CURRENT_SOURCE_DIR}/persistence LIBS vorn_persistence
                    PCH ${VORN_RUNTIME_PCH})
  vorn_folder_tests(store_engine DIR ${CMAKE_CURRENT_SOURCE_DIR}/engine LIBS vorn_store PCH ${VORN_RUNTIME_PCH})
endif()
# The restore tests read the logged envelope back with libcbor, a decoder independent of ours.
if(TARGET store_engine_store_restore_test)
  find_library(VORN_LIBCBOR cbor)
  target_link_libraries(store_engine_store_restore_test PRIVATE ${VORN_LIBCBOR})
endif()
