// A client that uses the umbrella header of an installed library, and the
// disabled epoll poll, which the umbrella header leaves out.
#include <cstdio>
#include <cstring>

#include <vandrel/poll_epoll.h>
#include <vandrel/vandrel.h>

int
main() {
  vandrel::PollSelect* poll = vandrel::PollSelect::create(1024);
  vandrel::initialize(poll);
  vandrel::perform();
  bool ok = vandrel::next_timeout() > 0 && std::strcmp(vandrel::version(), VANDREL_VERSION) == 0;

  // The library's classes cross the boundary of the shared object: an error
  // it throws is caught by its base class, and its poll is known by type.
  try {
    vandrel::set_max_open_files(1);
    ok = false;
  } catch (const vandrel::local_error& e) {
    ok = ok && dynamic_cast<const vandrel::input_error*>(&e) != nullptr;
  }
  vandrel::Poll* base = poll;
  ok = ok && dynamic_cast<vandrel::PollSelect*>(base) == poll && vandrel::PollEPoll::create(1024) == nullptr;
  vandrel::cleanup();
  delete poll;

  std::puts(ok ? "consumer ok" : "consumer failed");
  return ok ? 0 : 1;
}
