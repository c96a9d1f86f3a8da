# Kit HTTP client: a loopback HTTP/1.0 POST of 20 KB with a 20 KB answer, ours and libcurl's easy
# interface against the same local server in the same run.
if(SONORAK_BENCH)
  find_package(CURL REQUIRED)
  sonorak_bench(net SOURCES ${CMAKE_CURRENT_LIST_DIR}/net_bench.cpp LIBS kit_runtime testing CURL::libcurl)
endif()
