# The HTTP client's libraries: libcurl for the transfers, the WAV encoder for the uploads.
find_package(CURL REQUIRED)
target_link_libraries(duz_transcription PUBLIC duz_audio PRIVATE CURL::libcurl)

# The managed service's origin is a setting of the build (-DDUZ_MANAGED_BASE_URL=https://...).
if(DEFINED DUZ_MANAGED_BASE_URL AND NOT DUZ_MANAGED_BASE_URL STREQUAL "")
  target_compile_definitions(duz_transcription PRIVATE DUZ_MANAGED_BASE_URL="${DUZ_MANAGED_BASE_URL}")
endif()
