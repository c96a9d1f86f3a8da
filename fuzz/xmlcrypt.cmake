# XML parser and writer, the cipher dispatchers on damaged messages, mk-zip decompression.
sonorak_fuzz(xml SOURCES ${CMAKE_CURRENT_LIST_DIR}/xml_fuzz.cpp LIBS kit_runtime)
sonorak_fuzz(crypt SOURCES ${CMAKE_CURRENT_LIST_DIR}/crypt_fuzz.cpp LIBS testing kit_runtime)
sonorak_fuzz(zip SOURCES ${CMAKE_CURRENT_LIST_DIR}/zip_fuzz.cpp LIBS kit_runtime)
