/*
 * Makes Http objects through one process-wide factory slot; call_factory() throws internal_error
 * while that slot is empty or blocked, or when it returns null.
 */
#include "vandrel/http.h"

#include "vandrel/exceptions.h"

namespace vandrel {

Http::slot_factory Http::m_factory;

Http::~Http() = default;

void
Http::set_factory(const slot_factory& factory) {
  m_factory = factory;
}

Http*
Http::call_factory() {
  if (m_factory.empty())
    throw internal_error("Http factory not set.");

  Http* http = m_factory.blocked() ? nullptr : m_factory();

  if (http == nullptr)
    throw internal_error("Http factory returned a NULL object.");

  return http;
}

}  // namespace vandrel
