# Cross build for the robot: 32-bit ARM Linux with Debian's arm-linux-gnueabihf toolchain.
# Libraries that the toolchain does not bring (OpenCV, GoogleTest) come from an armhf
# sysroot unpacked from Debian's packages by tools/scripts/arm-sysroot.sh; programs built here run
# on this machine through qemu-arm with that sysroot as their root.
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake \
#         -DROBOT_ARM_SYSROOT=<dir>
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

if(NOT ROBOT_ARM_SYSROOT)
  set(ROBOT_ARM_SYSROOT "$ENV{ROBOT_ARM_SYSROOT}")
endif()
if(NOT ROBOT_ARM_SYSROOT)
  get_filename_component(ROBOT_ARM_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm/sysroot" ABSOLUTE)
endif()
set(ROBOT_ARM_SYSROOT "${ROBOT_ARM_SYSROOT}" CACHE PATH "armhf sysroot (tools/scripts/arm-sysroot.sh)")
# try_compile projects read this file again and must see the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ROBOT_ARM_SYSROOT)

# Appended, so that a caller may add roots of its own (an install prefix of this project).
list(APPEND CMAKE_FIND_ROOT_PATH "${ROBOT_ARM_SYSROOT}")
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot's shared libraries name further libraries of the sysroot (OpenCV needs
# TBB, LAPACK, ...); the linker resolves those through rpath-link.
set(_robot_arm_libdirs "${ROBOT_ARM_SYSROOT}/usr/lib/arm-linux-gnueabihf:${ROBOT_ARM_SYSROOT}/lib/arm-linux-gnueabihf")
foreach(_kind EXE SHARED MODULE)
  set(CMAKE_${_kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_robot_arm_libdirs}")
endforeach()

# binfmt_misc is not relied upon: CTest and test discovery call the emulator by name.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L "${ROBOT_ARM_SYSROOT}")

# The note that GCC 7.1 changed how some std::vector iterators are passed concerns only code
# mixed with objects from before GCC 7; everything here is built by one compiler.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
