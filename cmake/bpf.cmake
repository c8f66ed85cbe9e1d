# BPF programs: compiled with clang for the BPF target, turned into a libbpf
# skeleton header by bpftool and embedded in the library, so nothing is loaded
# from disk or downloaded at run time. The programs are CO-RE: vmlinux.h comes
# from the build machine's kernel BTF, and libbpf relocates field offsets to
# the running kernel's at load.
#
# TAVO_BPF=AUTO builds them when clang, bpftool, libbpf and kernel BTF are all
# found; ON makes a missing piece an error; OFF leaves them out (the library
# then reads /proc only).
set(TAVO_BPF AUTO CACHE STRING "Build the BPF sources: AUTO, ON or OFF")
set(TAVO_BTF_FILE /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF that vmlinux.h is made from")

set(TAVO_HAVE_BPF OFF)
if(NOT TAVO_BPF STREQUAL "OFF" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(TAVO_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
  find_program(TAVO_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf>=0.8)
  if(TAVO_BPF_CLANG AND TAVO_BPFTOOL AND LIBBPF_FOUND AND EXISTS ${TAVO_BTF_FILE})
    set(TAVO_HAVE_BPF ON)
  elseif(TAVO_BPF STREQUAL "ON")
    message(FATAL_ERROR "TAVO_BPF=ON but clang (${TAVO_BPF_CLANG}), bpftool (${TAVO_BPFTOOL}), "
      "libbpf (${LIBBPF_FOUND}) or ${TAVO_BTF_FILE} is missing; scripts/setup.sh installs them")
  endif()
endif()
message(STATUS "BPF sources: ${TAVO_HAVE_BPF}")

if(TAVO_HAVE_BPF)
  set(TAVO_BPF_GEN_DIR ${CMAKE_BINARY_DIR}/bpf)
  file(MAKE_DIRECTORY ${TAVO_BPF_GEN_DIR})
  add_custom_command(OUTPUT ${TAVO_BPF_GEN_DIR}/vmlinux.h
    COMMAND ${TAVO_BPFTOOL} btf dump file ${TAVO_BTF_FILE} format c > ${TAVO_BPF_GEN_DIR}/vmlinux.h
    COMMENT "Generating vmlinux.h from ${TAVO_BTF_FILE}" VERBATIM)
  add_custom_target(tavo_vmlinux_h DEPENDS ${TAVO_BPF_GEN_DIR}/vmlinux.h)

  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set(TAVO_BPF_ARCH x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(TAVO_BPF_ARCH arm64)
  else()
    set(TAVO_BPF_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
endif()

# tavo_bpf_skeleton(<target> <name> <source.bpf.c>): builds <name>.bpf.o and
# <name>.skel.h, and lets <target> include "<name>.skel.h" and link libbpf.
function(tavo_bpf_skeleton target name source)
  if(NOT TAVO_HAVE_BPF)
    return()
  endif()
  get_filename_component(src ${source} ABSOLUTE)
  get_filename_component(src_dir ${src} DIRECTORY)
  set(obj ${TAVO_BPF_GEN_DIR}/${name}.bpf.o)
  set(skel ${TAVO_BPF_GEN_DIR}/${name}.skel.h)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${TAVO_BPF_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${TAVO_BPF_ARCH}
      -Wall -Werror -I${TAVO_BPF_GEN_DIR} -I${src_dir} -I${PROJECT_SOURCE_DIR}/src
      -c ${src} -o ${obj}
    DEPENDS ${src} ${TAVO_BPF_GEN_DIR}/vmlinux.h
    IMPLICIT_DEPENDS C ${src}
    COMMENT "Compiling BPF program ${name}" VERBATIM)
  add_custom_command(OUTPUT ${skel}
    COMMAND ${TAVO_BPFTOOL} gen skeleton ${obj} name ${name} > ${skel}
    DEPENDS ${obj}
    COMMENT "Generating BPF skeleton ${name}.skel.h" VERBATIM)
  add_custom_target(${name}_skel DEPENDS ${skel})
  # vmlinux.h is made in the top directory: a file dependency alone does not
  # order it before a program compiled from a subdirectory.
  add_dependencies(${name}_skel tavo_vmlinux_h)
  add_dependencies(${target} ${name}_skel)
  target_include_directories(${target} PRIVATE ${TAVO_BPF_GEN_DIR})
  target_link_libraries(${target} PUBLIC PkgConfig::LIBBPF)
  target_compile_definitions(${target} PUBLIC TAVO_HAVE_BPF=1)
endfunction()
