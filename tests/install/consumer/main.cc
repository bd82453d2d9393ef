// A client that uses only the umbrella header of an installed library.
#include <cstdio>
#include <cstring>

#include <vandrel/vandrel.h>

int
main() {
  vandrel::PollSelect* poll = vandrel::PollSelect::create(1024);
  vandrel::initialize(poll);
  vandrel::perform();
  bool ok = vandrel::next_timeout() > 0 && std::strcmp(vandrel::version(), "0.12.6") == 0;
  vandrel::cleanup();
  delete poll;

  std::puts(ok ? "consumer ok" : "consumer failed");
  return ok ? 0 : 1;
}
