# Lists: the kit from start to ready on the four generated database files, and one genre id to
# display text lookup.
sonorak_bench(lists SOURCES ${CMAKE_CURRENT_LIST_DIR}/lists_bench.cpp LIBS kit_localdb kit_runtime)
if(TARGET bench_lists)
  target_compile_definitions(bench_lists PRIVATE SONORAK_DB_DIR="${SONORAK_DB_DIR}")
  add_dependencies(bench_lists sonorak_db_files)
endif()
