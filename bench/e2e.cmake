# End to end: a 100-CD export.dat searched through the front end and the secondary client against
# the reference services on loopback, covers on; wall time, CPU per CD and peak memory, and the
# kit's CPU per warm lookup. It borrows the front end tests' installation fixture, hence GoogleTest.
if(SONORAK_BENCH AND TARGET GTest::gtest)
  sonorak_bench(e2e SOURCES ${CMAKE_CURRENT_LIST_DIR}/e2e_bench.cpp
                ${PROJECT_SOURCE_DIR}/frontend/tests/lookup_util.cpp
                LIBS frontend dtdb refservice_testkit kit_online kit_localdb kit_runtime testing GTest::gtest)
  target_compile_definitions(bench_e2e PRIVATE SONORAK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  add_dependencies(bench_e2e sonorak_db_files refservice_covers)
endif()
