# Finds the Debian packages the libraries link against and gives each one target name.
# Packages without CMake or pkg-config files (mbed TLS 2.28, uthash) get imported targets here.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(SQLite3 REQUIRED)

# OpenSSL's libcrypto (3.0): the core's and the backend's SHA-256, AES-128-GCM and Diffie-Hellman.
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto)

# mbed TLS: only the tests' independent peer, a second implementation of the same wire.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/dhm.h REQUIRED)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto REQUIRED)
add_library(MbedTLS::mbedcrypto UNKNOWN IMPORTED)
set_target_properties(MbedTLS::mbedcrypto PROPERTIES
  IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR}
  INTERFACE_COMPILE_DEFINITIONS MBEDTLS_DEPRECATED_REMOVED)

pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
add_library(Sodium::sodium ALIAS PkgConfig::SODIUM)

find_path(UTHASH_INCLUDE_DIR uthash.h REQUIRED)
add_library(uthash INTERFACE)
target_include_directories(uthash INTERFACE ${UTHASH_INCLUDE_DIR})

find_package(nlohmann_json 3 REQUIRED)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
add_library(PCRE2::pcre2 ALIAS PkgConfig::PCRE2)
# libnice: the core's ICE agents on private GLib contexts, and the STUN message functions of its
# stun/ part for the core's own STUN server.
pkg_check_modules(NICE REQUIRED IMPORTED_TARGET nice)
find_package(Boost 1.74 REQUIRED)

# The embedded page: brotli-compressed when the program is built, decoded when served; the
# default window icon is read from a PNG at build time.
pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
add_library(Brotli::dec ALIAS PkgConfig::BROTLIDEC)
pkg_check_modules(BROTLIENC REQUIRED IMPORTED_TARGET libbrotlienc)
add_library(Brotli::enc ALIAS PkgConfig::BROTLIENC)
find_package(PNG REQUIRED)

# The desktop shell: GTK 3 windows with one WebKitGTK view each (the 4.1 API, on libsoup 3); the
# shell's window tests also speak X11 to the test display.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKITGTK REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
