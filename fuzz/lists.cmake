# Lists: inventory files and list element records as they might arrive damaged.
sonorak_fuzz(inventory SOURCES ${CMAKE_CURRENT_LIST_DIR}/inventory_fuzz.cpp LIBS kit_localdb kit_runtime mkdb_writer testing)
sonorak_fuzz(listelem SOURCES ${CMAKE_CURRENT_LIST_DIR}/listelem_fuzz.cpp LIBS localdb_testkit kit_localdb kit_runtime)
