# Configures and builds the Windows launcher with MinGW-w64, carrying the given archive.
#   cmake -DSOURCE=<repository> -DBUILD=<build folder> -DPAYLOAD=<zip> -P cross_build_windows.cmake
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BUILD} -G Ninja
          -DCMAKE_TOOLCHAIN_FILE=${SOURCE}/launcher/cmake/mingw-w64-x86_64.cmake
          -DCMAKE_BUILD_TYPE=Release -DZANDREL_BUILD_BRIDGE=OFF -DZANDREL_BUILD_TESTS=OFF
          -DZANDREL_SANITIZE=OFF -DZANDREL_PAYLOAD_ZIP=${PAYLOAD}
  RESULT_VARIABLE configured)
if(NOT configured EQUAL 0)
  message(FATAL_ERROR "configuring the Windows launcher failed")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD} --target zandrel-device-bridge-launcher launcher_platform_checks -j 2
                RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "building the Windows launcher failed")
endif()
