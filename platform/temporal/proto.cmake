# Generated C++ for the Temporal workflow service API: only the RPCs listed in
# called_rpcs.txt, their messages and the .proto files those reach, copied and
# trimmed by prepare_protos.py.
set(_proto_src "${CMAKE_CURRENT_BINARY_DIR}/proto-src")
set(_proto_out "${CMAKE_CURRENT_BINARY_DIR}/proto-gen")
if(NOT EXISTS "${TEMPORAL_API_DIR}/temporal/api/workflowservice/v1/service.proto")
  message(FATAL_ERROR "Temporal API definitions not found in ${TEMPORAL_API_DIR}; run scripts/setup.sh")
endif()
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/prepare_protos.py ${TEMPORAL_API_DIR} ${_proto_src}
          ${CMAKE_CURRENT_SOURCE_DIR}/called_rpcs.txt
  OUTPUT_VARIABLE _protos RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "preparing Temporal protos failed")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/cmake/prepare_protos.py
             ${CMAKE_CURRENT_SOURCE_DIR}/called_rpcs.txt)

set(_gen_srcs)
foreach(_p IN LISTS _protos)
  string(REGEX REPLACE "\\.proto$" "" _base "${_p}")
  set(_outs "${_proto_out}/${_base}.pb.cc" "${_proto_out}/${_base}.pb.h")
  set(_grpc_flags)
  if(_p MATCHES "/service\\.proto$")
    list(APPEND _outs "${_proto_out}/${_base}.grpc.pb.cc" "${_proto_out}/${_base}.grpc.pb.h")
    set(_grpc_flags --grpc_out=${_proto_out} --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN})
  endif()
  add_custom_command(
    OUTPUT ${_outs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_proto_out}
    COMMAND protobuf::protoc -I${_proto_src} --cpp_out=${_proto_out} ${_grpc_flags} ${_proto_src}/${_p}
    DEPENDS ${_proto_src}/${_p} protobuf::protoc
    COMMENT "protoc ${_p}" VERBATIM)
  list(APPEND _gen_srcs ${_outs})
endforeach()

add_library(temporal_api_proto STATIC ${_gen_srcs})
target_include_directories(temporal_api_proto SYSTEM PUBLIC ${_proto_out})
target_link_libraries(temporal_api_proto PUBLIC drelk_grpc_stack)
# Generated code is large and never debugged; keep it quick to compile.
target_compile_options(temporal_api_proto PRIVATE -O1 -g0 -w)
