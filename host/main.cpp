#include <csignal>
#include <exception>

#include "Log.h"
#include "Run.h"

int main(int argc, char* argv[]) {
  // A closed channel must end the run through the failing write, not kill the host.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    return run(argc, argv) ? 1 : 0;
  } catch (const std::exception& e) {  // the host's own Exception included
    VQ_LOG(error) << e.what();
  }
  return 0;
}
