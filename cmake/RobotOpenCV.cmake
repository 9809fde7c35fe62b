# OpenCV core + imgproc as the imported target robot_level0::opencv.
# Debian's libopencv-core-dev and libopencv-imgproc-dev ship neither a CMake config nor a
# pkg-config file (only the much heavier libopencv-dev does), so when find_package finds
# nothing the headers and the two libraries are looked up directly.
if(TARGET robot_level0::opencv)
  return()
endif()

find_package(OpenCV QUIET COMPONENTS core imgproc)
add_library(robot_level0::opencv INTERFACE IMPORTED)
if(OpenCV_FOUND)
  set_target_properties(robot_level0::opencv PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${OpenCV_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "opencv_core;opencv_imgproc")
else()
  find_path(ROBOT_OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4)
  find_library(ROBOT_OPENCV_CORE_LIB opencv_core)
  find_library(ROBOT_OPENCV_IMGPROC_LIB opencv_imgproc)
  if(NOT ROBOT_OPENCV_INCLUDE_DIR OR NOT ROBOT_OPENCV_CORE_LIB OR NOT ROBOT_OPENCV_IMGPROC_LIB)
    message(FATAL_ERROR "OpenCV core/imgproc not found (Debian: libopencv-core-dev libopencv-imgproc-dev)")
  endif()
  set_target_properties(robot_level0::opencv PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ROBOT_OPENCV_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES "${ROBOT_OPENCV_IMGPROC_LIB};${ROBOT_OPENCV_CORE_LIB}")
endif()
