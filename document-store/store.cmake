# vorn_store: the engine and its SQLite persistence in one library, since each calls the other
# (the engine stores through persistence; persistence reports the engine's errors).
file(GLOB store_srcs CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/engine/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/persistence/*.cpp)
if(store_srcs)
  add_library(vorn_store ${store_srcs})
  target_link_libraries(vorn_store PUBLIC vorn_docmodel SQLite::SQLite3 Threads::Threads)
  if(TARGET vorn_runtime)
    target_link_libraries(vorn_store PUBLIC vorn_runtime)
  endif()
  foreach(sub engine persistence)
    vorn_folder_tests(store_${sub} DIR ${CMAKE_CURRENT_SOURCE_DIR}/${sub} LIBS vorn_store)
  endforeach()
endif()
