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
  vorn_unity(vorn_persistence)
  vorn_unity(vorn_store)
  vorn_folder_tests(store_persistence DIR ${CMAKE_CURRENT_SOURCE_DIR}/persistence LIBS vorn_persistence)
  # The restore tests read the logged envelope back with libcbor, a decoder independent of ours.
  find_library(VORN_LIBCBOR cbor)
  vorn_folder_tests(store_engine DIR ${CMAKE_CURRENT_SOURCE_DIR}/engine LIBS vorn_store ${VORN_LIBCBOR})
endif()
