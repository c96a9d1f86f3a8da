# Card files: export.dat as the unit might have damaged it.
sonorak_fuzz(card SOURCES ${CMAKE_CURRENT_LIST_DIR}/card_fuzz.cpp LIBS frontend testing kit_runtime)
