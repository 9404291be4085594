# Libraries of the network and login modules: libcurl, OpenSSL, and libsecret when present. On Linux
# libcurl, OpenSSL and libsecret are opened at run time (their headers only are used here). cpp-httplib serves
# only the tests (as talvo_httplib): the client's own servers read HTTP themselves.
find_package(CURL REQUIRED)
find_package(OpenSSL 3 REQUIRED)  # TLS, SHA-1, Base64 and the secure random source of the live WebSocket
find_package(PkgConfig REQUIRED)
if(WIN32)
  # libcurl is built in statically there: its table takes the linked functions.
  target_sources(talvo_yadro PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/set/curl_svyazana.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/yadro/openssl_svyazana.cpp)
  target_link_libraries(talvo_yadro PUBLIC CURL::libcurl OpenSSL::SSL OpenSSL::Crypto ws2_32)
else()
  # libcurl and OpenSSL, with their dependencies, are opened at their first use, not at start: the
  # program takes only their headers.
  target_sources(talvo_yadro PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/set/curl_zagruzka.cpp
                 ${CMAKE_CURRENT_SOURCE_DIR}/yadro/openssl_zagruzka.cpp)
  target_include_directories(talvo_yadro SYSTEM PUBLIC ${CURL_INCLUDE_DIRS} ${OPENSSL_INCLUDE_DIR})
endif()
# The tests' HTTP servers and clients.
add_library(talvo_httplib INTERFACE)
if(WIN32)
  # The cross build takes it, split into header and library as Debian ships it, from the dependency
  # prefix.
  find_path(TALVO_HTTPLIB_PAPKA httplib.h REQUIRED)
  find_library(TALVO_HTTPLIB_BIBLIOTEKA cpp-httplib REQUIRED)
  target_include_directories(talvo_httplib SYSTEM INTERFACE ${TALVO_HTTPLIB_PAPKA})
  target_link_libraries(talvo_httplib INTERFACE ${TALVO_HTTPLIB_BIBLIOTEKA} OpenSSL::SSL OpenSSL::Crypto ws2_32)
else()
  pkg_check_modules(TALVO_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  target_link_libraries(talvo_httplib INTERFACE PkgConfig::TALVO_HTTPLIB)
endif()
if(TALVO_LIBSECRET)
  pkg_check_modules(TALVO_SECRET IMPORTED_TARGET libsecret-1)
endif()
if(TALVO_SECRET_FOUND)
  # Opened when the login first stores or reads a token, not at start: only its headers here.
  target_include_directories(talvo_yadro SYSTEM PRIVATE ${TALVO_SECRET_INCLUDE_DIRS})
  target_compile_definitions(talvo_yadro PRIVATE TALVO_LIBSECRET=1)
endif()
