# Kit runtime: Blowfish ECB, MD5 and CRC-32 against OpenSSL and zlib in the same run.
sonorak_bench(runtime SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_bench.cpp
              LIBS kit_runtime OpenSSL::Crypto ZLIB::ZLIB)
