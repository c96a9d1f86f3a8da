# Online lookups: answer documents through whole lookups over a scripted transport fetch.
sonorak_fuzz(lookup SOURCES ${CMAKE_CURRENT_LIST_DIR}/lookup_fuzz.cpp LIBS kit_online kit_localdb testing kit_runtime)
