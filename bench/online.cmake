# Online data model: a ten-match answer of about 100 KB read into album records (libxml2's parse
# of the same text as the reference), and the MKXD text of a full extended-data record.
if(SONORAK_BENCH)
  find_package(LibXml2 REQUIRED)
  sonorak_bench(online SOURCES ${CMAKE_CURRENT_LIST_DIR}/online_bench.cpp
                LIBS kit_online kit_localdb kit_runtime LibXml2::LibXml2)
endif()
