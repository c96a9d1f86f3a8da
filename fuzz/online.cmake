# Online data model: answer documents through the readers and getters; MKXD texts, "GX" trees
# and XG1 envelopes.
sonorak_fuzz(answer SOURCES ${CMAKE_CURRENT_LIST_DIR}/answer_fuzz.cpp LIBS kit_online kit_localdb kit_runtime)
sonorak_fuzz(xd SOURCES ${CMAKE_CURRENT_LIST_DIR}/xd_fuzz.cpp LIBS kit_online kit_localdb testing kit_runtime)
