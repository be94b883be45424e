/* One spelling of the mbed TLS calls whose names differ between 2.28 and 3.x.
 * 2.28 built with MBEDTLS_DEPRECATED_REMOVED keeps only the "_ret" hash names; 3.x only the plain ones. */
#pragma once

#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

#if MBEDTLS_VERSION_MAJOR < 3
#define vorn_mbedtls_sha256 mbedtls_sha256_ret
#define vorn_mbedtls_sha256_starts mbedtls_sha256_starts_ret
#define vorn_mbedtls_sha256_update mbedtls_sha256_update_ret
#define vorn_mbedtls_sha256_finish mbedtls_sha256_finish_ret
#else
#define vorn_mbedtls_sha256 mbedtls_sha256
#define vorn_mbedtls_sha256_starts mbedtls_sha256_starts
#define vorn_mbedtls_sha256_update mbedtls_sha256_update
#define vorn_mbedtls_sha256_finish mbedtls_sha256_finish
#endif
