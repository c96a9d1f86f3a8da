# The secondary title client's reply finder and parser on arbitrary reply bytes.
sonorak_fuzz(dtdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/dtdb_fuzz.cpp LIBS dtdb kit_runtime)
