# Online transport and registration: answer header lines through the parser, the status check and
# the answer reader; registration files through the start of the user registration.
sonorak_fuzz(transport SOURCES ${CMAKE_CURRENT_LIST_DIR}/transport_fuzz.cpp LIBS kit_online kit_localdb kit_runtime)
sonorak_fuzz(registration SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration_fuzz.cpp LIBS kit_online kit_localdb testing kit_runtime)
