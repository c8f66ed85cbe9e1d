# BPF programs: compiled with clang for the BPF target, turned into a libbpf
# skeleton header by bpftool and embedded in the library, so nothing is loaded
# from disk or downloaded at run time. The programs are CO-RE: the kernel types
# they read are declared in the repository (src/host/linux/bpf/kernel_types.h),
# never taken from the build machine's kernel, and libbpf relocates every
# access to the running kernel's layout at load.
#
# TAVO_BPF=AUTO builds them when clang, bpftool and libbpf are found and a
# trial compile of every program succeeds; otherwise it says why and builds
# without them (the library then reads /proc only). ON makes any of that an
# error; OFF leaves them out.
set(TAVO_BPF AUTO CACHE STRING "Build the BPF sources: AUTO, ON or OFF")
set_property(CACHE TAVO_BPF PROPERTY STRINGS AUTO ON OFF)

# Every BPF program of the library, relative to src/.
set(TAVO_BPF_PROGRAMS
  host/linux/network/sock_traffic.bpf.c
  host/linux/process/task_counters.bpf.c
  host/linux/process/task_exits.bpf.c)

set(TAVO_HAVE_BPF OFF)

# tavo_bpf_give_up(<reason>): an error under ON, a fallback under AUTO.
macro(tavo_bpf_give_up reason)
  if(TAVO_BPF STREQUAL "ON")
    message(FATAL_ERROR "TAVO_BPF=ON: ${reason}")
  endif()
  message(WARNING "BPF sources left out: ${reason}. The library will read /proc only; "
    "configure with -DTAVO_BPF=OFF to build without BPF and silence this, or "
    "-DTAVO_BPF=ON to make it an error.")
endmacro()

if(NOT TAVO_BPF STREQUAL "OFF" AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  find_program(TAVO_BPF_CLANG NAMES clang clang-16 clang-15 clang-14)
  find_program(TAVO_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  find_program(TAVO_BPF_STRIP NAMES llvm-strip llvm-strip-16 llvm-strip-15 llvm-strip-14)
  pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf>=0.8)

  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set(TAVO_BPF_ARCH x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(TAVO_BPF_ARCH arm64)
  else()
    set(TAVO_BPF_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  endif()
  # v3: the programs use atomic compare-and-swap (kernels 5.12 and later).
  # Paths inside the objects are relative to the project, so that an object
  # is the same whichever directory it was built in.
  set(TAVO_BPF_CFLAGS -g -O2 -target bpf -mcpu=v3 -D__TARGET_ARCH_${TAVO_BPF_ARCH} -Wall -Werror
    -fdebug-compilation-dir=. -fdebug-prefix-map=${PROJECT_SOURCE_DIR}=. -I${PROJECT_SOURCE_DIR}/src)

  if(NOT TAVO_BPF_CLANG OR NOT TAVO_BPFTOOL OR NOT TAVO_BPF_STRIP OR NOT LIBBPF_FOUND)
    tavo_bpf_give_up("clang (${TAVO_BPF_CLANG}), bpftool (${TAVO_BPFTOOL}), llvm-strip \
(${TAVO_BPF_STRIP}) or libbpf (${LIBBPF_FOUND}) is missing; scripts/setup.sh installs them")
  else()
    # A trial compile of every program, so that a toolchain that cannot build
    # them is found here and not half-way through the build.
    set(trial_dir ${CMAKE_BINARY_DIR}/CMakeFiles/tavo_bpf_trial)
    file(MAKE_DIRECTORY ${trial_dir})
    set(TAVO_HAVE_BPF ON)
    foreach(prog ${TAVO_BPF_PROGRAMS})
      get_filename_component(stem ${prog} NAME_WE)
      execute_process(
        COMMAND ${TAVO_BPF_CLANG} ${TAVO_BPF_CFLAGS} -c ${PROJECT_SOURCE_DIR}/src/${prog}
          -o ${trial_dir}/${stem}.bpf.o
        RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(rc EQUAL 0)
        execute_process(COMMAND ${TAVO_BPFTOOL} gen skeleton ${trial_dir}/${stem}.bpf.o name ${stem}
          RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE out)
      endif()
      if(NOT rc EQUAL 0)
        set(TAVO_HAVE_BPF OFF)
        string(STRIP "${out}" out)
        tavo_bpf_give_up("${prog} does not build with ${TAVO_BPF_CLANG} and ${TAVO_BPFTOOL}:\n${out}\n")
        break()
      endif()
    endforeach()
  endif()
endif()
message(STATUS "BPF sources: ${TAVO_HAVE_BPF}")

if(TAVO_HAVE_BPF)
  set(TAVO_BPF_GEN_DIR ${CMAKE_BINARY_DIR}/bpf)
  file(MAKE_DIRECTORY ${TAVO_BPF_GEN_DIR})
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
  # The embedded object keeps its BTF (CO-RE needs it) but no DWARF, which
  # names the build directory.
  add_custom_command(OUTPUT ${obj}
    COMMAND ${TAVO_BPF_CLANG} ${TAVO_BPF_CFLAGS} ${ARGN} -I${src_dir} -MD -MT ${obj} -MF ${obj}.d
      -c ${src} -o ${obj}.full
    COMMAND ${TAVO_BPF_STRIP} -g ${obj}.full -o ${obj}
    DEPENDS ${src}
    # The headers it includes (the kernel types among them) rebuild it too.
    DEPFILE ${obj}.d
    COMMENT "Compiling BPF program ${name}" VERBATIM)
  add_custom_command(OUTPUT ${skel}
    COMMAND ${TAVO_BPFTOOL} gen skeleton ${obj} name ${name} > ${skel}
    DEPENDS ${obj}
    COMMENT "Generating BPF skeleton ${name}.skel.h" VERBATIM)
  add_custom_target(${name}_skel DEPENDS ${skel})
  add_dependencies(${target} ${name}_skel)
  target_include_directories(${target} PRIVATE ${TAVO_BPF_GEN_DIR})
  target_link_libraries(${target} PUBLIC PkgConfig::LIBBPF)
  target_compile_definitions(${target} PUBLIC TAVO_HAVE_BPF=1)
endfunction()
