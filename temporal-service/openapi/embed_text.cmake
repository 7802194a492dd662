# Writes OUTPUT, a header defining drelk::openapi::detail::kOpenApiText as the
# bytes of INPUT, after checking that INPUT is JSON (a broken document fails
# the build, not a client). Run as `cmake -DINPUT=... -DOUTPUT=... -P embed_text.cmake`.
file(READ "${INPUT}" _text)
string(JSON _version ERROR_VARIABLE _error GET "${_text}" openapi)
if(_error)
  message(FATAL_ERROR "${INPUT} is not a JSON document with an \"openapi\" key: ${_error}")
endif()
# As hexadecimal bytes: no delimiter or escape of a string literal can clash
# with the text.
file(READ "${INPUT}" _hex HEX)
string(LENGTH "${_hex}" _length)
math(EXPR _size "${_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," _bytes "${_hex}")
string(REGEX REPLACE "(([^,]*,){16})" "\\1\n" _bytes "${_bytes}")
file(WRITE "${OUTPUT}.tmp" "// Generated from ${INPUT} by embed_text.cmake; do not edit.
#pragma once
#include <string_view>
namespace drelk::openapi::detail {
inline constexpr char kOpenApiBytes[${_size}] = {
${_bytes}
};
inline constexpr std::string_view kOpenApiText(kOpenApiBytes, sizeof kOpenApiBytes);
}  // namespace drelk::openapi::detail
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
