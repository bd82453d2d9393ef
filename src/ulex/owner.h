#ifndef ULEX_OWNER_H
#define ULEX_OWNER_H

#include <memory>

namespace ulex {

// Lets go of what each owner holds without deleting it: for a destructor
// that throws half-way and leaves what it has not destroyed yet as it was.
template <typename... T>
void
abandon(std::unique_ptr<T>&... owners) noexcept {
  (static_cast<void>(owners.release()), ...);
}

}  // namespace ulex

#endif
