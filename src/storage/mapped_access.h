#ifndef VANDREL_STORAGE_MAPPED_ACCESS_H
#define VANDREL_STORAGE_MAPPED_ACCESS_H

namespace vandrel {

// Loads and stores in mapped file data that survive the file shrinking
// underneath. When another process truncates a file while it is mapped, a
// load or store in a page past its new end raises SIGBUS, which would end
// the process; inside a guarded access the fault is caught and reported to
// the caller instead.
//
// The SIGBUS handler is installed for the whole process on the first
// access and stays. A fault it does not own (no access in progress on the
// faulting thread, an address outside the range guarded, a signal sent by
// a process) goes to the action that was installed before: that action is
// put back and the fault recurs under it. A client that installs its own
// SIGBUS action after the library's first access replaces the guard.

// Calls access(context) with faults in [begin, end) caught. A fault cuts
// access short, so it must hold no object that needs destroying and leave
// nothing half-changed that matters afterwards. Returns null when access
// ran to its end, or the address in [begin, end) that faulted; what access
// throws passes through.
const char* guarded_access(const char* begin, const char* end, void (*access)(void*), void* context);

// guarded_access() of op(), a callable with the same restrictions.
template <typename Op>
inline const char*
guarded_access(const char* begin, const char* end, Op& op) {
  return guarded_access(
    begin, end, [](void* context) { (*static_cast<Op*>(context))(); }, &op);
}

}  // namespace vandrel

#endif
