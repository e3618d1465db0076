# Renders the mark again and compares it with the committed icon, byte for byte.
#   cmake -DPYTHON=<python3> -DSOURCE=<repository> -DOUTPUT=<scratch .ico> -P check_icon.cmake
execute_process(COMMAND ${PYTHON} ${SOURCE}/launcher/art/render_icon.py ${SOURCE}/launcher/art/zandrel-mark.svg ${OUTPUT}
                RESULT_VARIABLE rendered)
if(NOT rendered EQUAL 0)
  message(FATAL_ERROR "render_icon.py failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUTPUT} ${SOURCE}/bridge/static/zandrel-device-bridge.ico
                RESULT_VARIABLE different)
if(NOT different EQUAL 0)
  message(FATAL_ERROR "bridge/static/zandrel-device-bridge.ico differs from what launcher/art renders; "
                      "run launcher/art/render_icon.py again")
endif()
