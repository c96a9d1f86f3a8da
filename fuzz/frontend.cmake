# Title data: random albums through the encoder and back through the unit simulator's reader, and
# random bytes through that reader.
sonorak_fuzz(title_data SOURCES ${CMAKE_CURRENT_LIST_DIR}/title_data_fuzz.cpp LIBS frontend testing kit_runtime)
