# Local databases: MKDB files and the data-file header reader.
sonorak_fuzz(mkdb SOURCES ${CMAKE_CURRENT_LIST_DIR}/mkdb_fuzz.cpp LIBS kit_localdb testing kit_runtime)
sonorak_fuzz(dbheader SOURCES ${CMAKE_CURRENT_LIST_DIR}/dbheader_fuzz.cpp LIBS kit_localdb testing kit_runtime)
