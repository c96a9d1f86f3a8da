# Kit HTTP client: the response handler (status line, header lines, body) on arbitrary reply bytes.
sonorak_fuzz(http SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_fuzz.cpp LIBS kit_runtime)
