# Libraries of the network and login modules: libcurl, OpenSSL, cpp-httplib, and libsecret when present.
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)  # TLS, SHA-1, Base64 and the secure random source of the live WebSocket
find_package(PkgConfig REQUIRED)
if(WIN32)
  # The cross build takes the server, split into header and library as Debian ships it, from the
  # dependency prefix.
  find_path(TALVO_HTTPLIB_PAPKA httplib.h REQUIRED)
  find_library(TALVO_HTTPLIB_BIBLIOTEKA cpp-httplib REQUIRED)
  target_include_directories(talvo_yadro SYSTEM PUBLIC ${TALVO_HTTPLIB_PAPKA})
  target_link_libraries(talvo_yadro PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ${TALVO_HTTPLIB_BIBLIOTEKA}
                        ws2_32)
else()
  pkg_check_modules(TALVO_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(talvo_yadro PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto PkgConfig::TALVO_HTTPLIB)
endif()
if(TALVO_LIBSECRET)
  pkg_check_modules(TALVO_SECRET IMPORTED_TARGET libsecret-1)
endif()
if(TALVO_SECRET_FOUND)
  target_link_libraries(talvo_yadro PUBLIC PkgConfig::TALVO_SECRET)
  target_compile_definitions(talvo_yadro PRIVATE TALVO_LIBSECRET=1)
endif()
