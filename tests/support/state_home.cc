// Every test program gets a state directory of its own: the client
// programs that the tests run keep their DHT nodes there, and would
// otherwise share the user's, and one another's.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace {

class StateHome {
public:
  StateHome() : m_owner(::getpid()) {
    char name[] = "/tmp/vandrel-state-XXXXXX";
    if (::mkdtemp(name) == nullptr)
      throw std::runtime_error("cannot make a state directory for the tests");
    m_path = name;
    ::setenv("XDG_STATE_HOME", name, 1);
  }

  ~StateHome() {
    // A forked child that exits leaves the directory to its parent.
    if (::getpid() != m_owner)
      return;
    std::error_code error;
    std::filesystem::remove_all(m_path, error);
  }

private:
  pid_t m_owner;
  std::string m_path;
};

const StateHome state_home;

}  // namespace
