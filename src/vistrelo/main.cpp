/*
 * Passes the process arguments to runMain and returns its exit status.
 */
#include "vistrelo/main_routine.h"

int main(int argc, char** argv) {
  return vl::runMain(argc, argv);
}
