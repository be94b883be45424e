/* libcbor 0.8 leaks part of what it built when it meets some malformed input; that is the
 * checker's fault (tests/cbor_diag.h), not the code under test, so only its leaks are waived. */
extern "C" const char *__lsan_default_suppressions() { return "leak:libcbor.so\n"; }
