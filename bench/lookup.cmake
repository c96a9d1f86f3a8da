# Online lookups: kit CPU per TOC lookup of a warm and of a fresh session against the reference
# service on loopback, beside the plain loopback round trip of the same bytes.
sonorak_bench(lookup SOURCES ${CMAKE_CURRENT_LIST_DIR}/lookup_bench.cpp
              LIBS kit_online kit_localdb kit_runtime refservice_testkit testing)
if(TARGET bench_lookup)
  target_compile_definitions(bench_lookup PRIVATE SONORAK_DB_DIR="${SONORAK_DB_DIR}")
  add_dependencies(bench_lookup sonorak_db_files)
endif()
