# What both ARM toolchain files share; they set OSKVEL_TRIPLET and OSKVEL_QEMU_NAMES first.
set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${OSKVEL_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${OSKVEL_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${OSKVEL_TRIPLET})

# Multiarch puts the target's headers and libraries under the host's own root, in <triplet>
# subdirectories; the cross compiler's own libc lives in /usr/<triplet>.
set(CMAKE_FIND_ROOT_PATH /usr/${OSKVEL_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see the target's .pc files only, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${OSKVEL_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# add_test commands run under qemu. The target's dynamic loader and libraries are installed by
# multiarch at their usual paths on this machine, so the library root is /.
find_program(OSKVEL_QEMU NAMES ${OSKVEL_QEMU_NAMES})
if(OSKVEL_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${OSKVEL_QEMU} -L /)
endif()
