# XML parse, free and write against libxml2 in the same run; mk-crypt-4 over a 20 KB body.
if(SONORAK_BENCH)
  find_package(LibXml2 REQUIRED)
  sonorak_bench(xmlcrypt SOURCES ${CMAKE_CURRENT_LIST_DIR}/xmlcrypt_bench.cpp LIBS kit_runtime LibXml2::LibXml2)
endif()
