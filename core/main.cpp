/* The vorn-core executable: a peer core alone in its own process.
 * Everything happens in vorn_core_main; this file only hands it the command line. */
#include "core/core.h"

int main(int argc, char **argv) { return vorn_core_main(argc, argv); }
