# The secondary title client's reply finder and parser on arbitrary reply bytes.
sonorak_fuzz(dtdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtdb_fuzz.cpp LIBS dtdb kit_runtime)
# enc-1 values, and replies whose element texts are sealed properly, so the reader's checks behind
# the cipher are reached.
sonorak_fuzz(dtdb_sealed SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtdb_sealed_fuzz.cpp LIBS dtdb kit_runtime)
