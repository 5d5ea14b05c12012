# Third-party dependencies. scripts/setup.sh installs them all.

# Folder where setup.sh keeps what Debian does not package.
if(DEFINED ENV{LIRRA_CACHE})
  set(_lirra_cache_default "$ENV{LIRRA_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_lirra_cache_default "$ENV{XDG_CACHE_HOME}/quorvel-lirra")
else()
  set(_lirra_cache_default "$ENV{HOME}/.cache/quorvel-lirra")
endif()
set(LIRRA_DEPS_DIR "${_lirra_cache_default}" CACHE PATH "Folder with downloaded dependencies")

# ONNX Runtime 1.27.0, C API only.
set(LIRRA_ORT_DIR "${LIRRA_DEPS_DIR}/onnxruntime-1.27.0")
if(NOT EXISTS "${LIRRA_ORT_DIR}/lib/libonnxruntime.so.1" OR
   NOT EXISTS "${LIRRA_ORT_DIR}/include/onnxruntime_c_api.h")
  message(FATAL_ERROR "ONNX Runtime not found in ${LIRRA_ORT_DIR}: run scripts/setup.sh")
endif()
add_library(onnxruntime::onnxruntime SHARED IMPORTED GLOBAL)
set_target_properties(onnxruntime::onnxruntime PROPERTIES
  IMPORTED_LOCATION "${LIRRA_ORT_DIR}/lib/libonnxruntime.so.1"
  IMPORTED_SONAME "libonnxruntime.so.1"
  INTERFACE_INCLUDE_DIRECTORIES "${LIRRA_ORT_DIR}/include")
set(LIRRA_ORT_LIBRARY "${LIRRA_ORT_DIR}/lib/libonnxruntime.so.1")

find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

# The Python that runs our tools: Debian's, with the tools' venv on top.
set(LIRRA_VENV_PYTHON "${LIRRA_DEPS_DIR}/venv/bin/python3")
set(LIRRA_SYSTEM_PYTHON "/usr/bin/python3")
