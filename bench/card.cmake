# Card files: reading a 100-disc export.dat and writing the matching Wovi.tmp.
sonorak_bench(card SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_bench.cpp LIBS frontend testing kit_runtime)
