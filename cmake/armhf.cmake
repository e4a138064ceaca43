# Cross build for the device: 32-bit ARM Linux, hard-float.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# GCC 7.1 fixed how 32-bit ARM passes some arguments whose type comes from a template (standard
# containers' iterators among them), and notes each such argument it compiles: code built by
# GCC 5 or 6 passes them differently. Everything here is built by one compiler and links no C++
# code built by an older one, so the note says nothing about this build.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
