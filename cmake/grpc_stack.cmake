# `drelk_grpc_stack`: gRPC, protobuf, the Abseil they bring (the service also
# uses absl_time and absl_synchronization's settings) and OpenSSL, as one link
# dependency. `drelk_protobuf`: only
# protobuf, for code that uses messages and no RPC (the workflow runtime).
#
# With DRELK_STATIC_DEPS (the default, except in the checking tree) they are
# linked from Debian's static archives. Dynamically, the service maps some
# forty shared objects, and resolving their symbols at start pulls in pages of
# every one's symbol tables: 21 MiB resident when idle, against under 16 linked
# statically (bench/service). The price is that their security fixes reach the
# service when it is rebuilt, as for any statically linked program.
#
# The system's own libraries (libc's dl, rt, pthread, libatomic, libm) and zlib,
# which prometheus-cpp also loads, stay shared: one copy of each in the process.

if(DRELK_SANITIZE)
  set(_static_default OFF)
else()
  set(_static_default ON)
endif()
option(DRELK_STATIC_DEPS "Link gRPC, protobuf, Abseil and OpenSSL statically" ${_static_default})

add_library(drelk_grpc_stack INTERFACE)
add_library(drelk_protobuf INTERFACE)
# OpenSSL alone, for the HTTPS server: the same copy gRPC links.
add_library(drelk_openssl INTERFACE)

if(NOT DRELK_STATIC_DEPS)
  find_package(OpenSSL REQUIRED)
  pkg_check_modules(GRPC_STACK REQUIRED IMPORTED_TARGET grpc++ absl_time absl_synchronization)
  target_link_libraries(drelk_grpc_stack INTERFACE protobuf::libprotobuf PkgConfig::GRPC_STACK OpenSSL::Crypto)
  target_link_libraries(drelk_protobuf INTERFACE protobuf::libprotobuf)
  target_link_libraries(drelk_openssl INTERFACE OpenSSL::SSL OpenSSL::Crypto)
  return()
endif()

# pkg-config's static closure of the modules, in link order, each name found as
# its archive. Archives depend on each other in cycles (Abseil's above all), so
# the linker rescans the whole group until nothing is left unresolved.
pkg_check_modules(GRPC_STACK REQUIRED grpc++ absl_time absl_synchronization protobuf openssl)
set(_shared dl rt pthread atomic m z)
set(_archives "")
set(_system "")
foreach(_name IN LISTS GRPC_STACK_STATIC_LIBRARIES)
  if(_name IN_LIST _shared)
    list(APPEND _system ${_name})
    continue()
  endif()
  find_library(DRELK_ARCHIVE_${_name} NAMES lib${_name}.a HINTS ${GRPC_STACK_STATIC_LIBRARY_DIRS} NO_CACHE)
  if(NOT DRELK_ARCHIVE_${_name})
    message(FATAL_ERROR "lib${_name}.a not found (its -dev package ships it); or configure with -DDRELK_STATIC_DEPS=OFF")
  endif()
  list(APPEND _archives ${DRELK_ARCHIVE_${_name}})
endforeach()
list(REMOVE_DUPLICATES _archives)
list(REMOVE_DUPLICATES _system)
target_link_libraries(drelk_grpc_stack INTERFACE "$<LINK_GROUP:RESCAN,${_archives}>" ${_system} Threads::Threads)
target_include_directories(drelk_grpc_stack SYSTEM INTERFACE ${GRPC_STACK_STATIC_INCLUDE_DIRS})
target_compile_options(drelk_grpc_stack INTERFACE ${GRPC_STACK_STATIC_CFLAGS_OTHER})

# Within the program, the same archive as in the group above: an archive named
# twice is still linked once.
pkg_check_modules(PROTOBUF_ONLY REQUIRED protobuf)
target_link_libraries(drelk_protobuf INTERFACE ${DRELK_ARCHIVE_protobuf} z Threads::Threads)
target_include_directories(drelk_protobuf SYSTEM INTERFACE ${PROTOBUF_ONLY_STATIC_INCLUDE_DIRS})
target_compile_options(drelk_protobuf INTERFACE ${PROTOBUF_ONLY_STATIC_CFLAGS_OTHER})

target_link_libraries(drelk_openssl INTERFACE ${DRELK_ARCHIVE_ssl} ${DRELK_ARCHIVE_crypto} ${_system} Threads::Threads)
