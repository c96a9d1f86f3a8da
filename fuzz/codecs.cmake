# Kit codecs that read outside input: Base64, hex, UTF-8/UTF-16, decimal texts, pair lists.
sonorak_fuzz(codecs SOURCES ${CMAKE_CURRENT_LIST_DIR}/codecs_fuzz.cpp LIBS kit_runtime)
