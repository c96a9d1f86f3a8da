# The wizard's ground: the INI reader and the GIF/JPEG size probe of the headless picture control.
sonorak_fuzz(ini SOURCES ${CMAKE_CURRENT_LIST_DIR}/ini_fuzz.cpp LIBS app_core)
sonorak_fuzz(imageprobe SOURCES ${CMAKE_CURRENT_LIST_DIR}/imageprobe_fuzz.cpp LIBS ui_headless)
