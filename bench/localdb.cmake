# Local databases: fetch by key and a full cursor walk in an MKDB file of 100,000 records, against
# SQLite's indexed lookup of the same keys and data.
if(SONORAK_BENCH)
  find_package(SQLite3 REQUIRED)
  sonorak_bench(localdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/localdb_bench.cpp
                LIBS kit_localdb kit_runtime mkdb_writer testing SQLite::SQLite3)
endif()
