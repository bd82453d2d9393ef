#include "storage/mapped_access.h"

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <mutex>

namespace vandrel {

namespace {

// One access in progress: where to return to on a fault, and what was hit.
struct Access {
  sigjmp_buf resume;
  const char* begin;
  const char* end;
  const char* volatile fault;  // written by the handler, read after the jump
};

thread_local Access* current_access = nullptr;

// Puts the enclosing access back when an access ends, by its end, a fault
// or an exception it throws.
struct AccessScope {
  explicit AccessScope(Access* access) : outer(current_access) { current_access = access; }
  ~AccessScope() { current_access = outer; }
  AccessScope(const AccessScope&) = delete;
  AccessScope& operator=(const AccessScope&) = delete;

  Access* outer;
};

std::atomic<bool> installed{false};
struct sigaction previous_action;

bool
is_own_fault(const Access* access, const siginfo_t* info) {
  const char* address = static_cast<const char*>(info->si_addr);

  // A positive code is a fault the kernel raised at an address; the others
  // come from kill() and its kind.
  return access != nullptr && info->si_code > 0 && address >= access->begin && address < access->end;
}

void
on_bus_error(int number, siginfo_t* info, void*) {
  Access* access = current_access;

  if (is_own_fault(access, info)) {
    access->fault = static_cast<const char*>(info->si_addr);
    siglongjmp(access->resume, 1);
  }

  installed.store(false);
  ::sigaction(SIGBUS, &previous_action, nullptr);

  // A faulting instruction runs again on return and faults under the
  // previous action; a sent signal would be lost, so it is sent again.
  if (info->si_code <= 0)
    ::raise(number);
}

// SA_NODEFER with an empty mask: the handler changes no signal mask, so a
// jump out of it needs none restored, and the access saves none.
void
install() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);

  if (installed.load())
    return;

  struct sigaction action = {};
  action.sa_sigaction = on_bus_error;
  action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&action.sa_mask);

  ::sigaction(SIGBUS, &action, &previous_action);
  installed.store(true);
}

}  // namespace

const char*
guarded_access(const char* begin, const char* end, void (*access)(void*), void* context) {
  if (!installed.load(std::memory_order_acquire))
    install();

  Access guard;
  guard.begin = begin;
  guard.end = end;
  guard.fault = nullptr;

  // Made before the jump point, so that a jump back skips no destructor.
  AccessScope scope(&guard);

  if (sigsetjmp(guard.resume, 0) == 0)
    access(context);

  return guard.fault;
}

}  // namespace vandrel
