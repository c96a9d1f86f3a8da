# Text conversion: UTF-8 to Shift-JIS and to UTF-16LE against the C library's iconv, same corpus.
sonorak_bench(textconv SOURCES ${CMAKE_CURRENT_LIST_DIR}/textconv_bench.cpp LIBS textconv)
