# The reference music-recognition service's request parsing: head lines, targets, queries, X-MK
# values, mk-zip and envelopes, and request documents enciphered under its key.
sonorak_fuzz(refservice SOURCES ${CMAKE_CURRENT_LIST_DIR}/refservice_fuzz.cpp LIBS refservice_core testing kit_runtime)
# The reference secondary title service's request parsing: raw requests, form bodies, protected
# values, and request documents protected as the client does.
sonorak_fuzz(refservice_dtdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/refservice_dtdb_fuzz.cpp LIBS refservice_core dtdb testing kit_runtime)
