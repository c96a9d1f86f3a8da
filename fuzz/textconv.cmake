# Text conversion: arbitrary bytes through every encoding, the converter's own operations and the
# match-key normaliser.
sonorak_fuzz(textconv SOURCES ${CMAKE_CURRENT_LIST_DIR}/textconv_fuzz.cpp LIBS textconv)
