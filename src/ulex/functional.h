/*
 * Wraps member function calls as heap objects behind one virtual operator(), so a scheduler can
 * hold any of them through function_base0. The mem_fn() and bind_mem_fn() helpers deduce the
 * template arguments and return a raw pointer that the caller must own, for instance by passing it
 * to priority_item::set_slot().
 */
#ifndef ULEX_FUNCTIONAL_H
#define ULEX_FUNCTIONAL_H

namespace ulex {

// An owned callable without arguments, the slot of a scheduled task.
template <typename Result>
class function_base0 {
public:
  // Virtual because owners delete the callable through a base pointer.
  virtual ~function_base0() = default;
  virtual Result operator()() = 0;
};

// Calls a member function on an object it does not own.
template <typename Object, typename Result>
class mem_fn0_t : public function_base0<Result> {
public:
  typedef Result (Object::*Func)();

  mem_fn0_t(Object* object, Func func) : m_object(object), m_func(func) {}
  Result operator()() override { return (m_object->*m_func)(); }

private:
  // Must outlive the callable, as no call checks it.
  Object* m_object;
  Func m_func;
};

// Needed for const objects, through which only const member functions can be called.
template <typename Object, typename Result>
class const_mem_fn0_t : public function_base0<Result> {
public:
  typedef Result (Object::*Func)() const;

  const_mem_fn0_t(const Object* object, Func func) : m_object(object), m_func(func) {}
  Result operator()() override { return (m_object->*m_func)(); }

private:
  const Object* m_object;
  Func m_func;
};

// Calls a one-argument member function with an argument bound at creation.
template <typename Object, typename Result, typename Arg>
class mem_fn0_b1_t : public function_base0<Result> {
public:
  typedef Result (Object::*Func)(Arg);

  mem_fn0_b1_t(Object* object, Func func, const Arg arg) : m_object(object), m_func(func), m_arg(arg) {}
  Result operator()() override { return (m_object->*m_func)(m_arg); }

private:
  Object* m_object;
  Func m_func;
  // Held by value, so later changes to the caller's variable are not seen. A pointer argument is
  // copied, but not what it points to.
  const Arg m_arg;
};

template <typename Object, typename Result>
inline mem_fn0_t<Object, Result>*
mem_fn(Object* object, Result (Object::*func)()) {
  return new mem_fn0_t<Object, Result>(object, func);
}

template <typename Object, typename Result>
inline const_mem_fn0_t<Object, Result>*
mem_fn(const Object* object, Result (Object::*func)() const) {
  return new const_mem_fn0_t<Object, Result>(object, func);
}

// Arg is deduced from both func and arg, and the two must agree: binding a plain 5 to a member
// that takes uint32_t does not compile, while uint32_t(5) does.
template <typename Object, typename Result, typename Arg>
inline mem_fn0_b1_t<Object, Result, Arg>*
bind_mem_fn(Object* object, Result (Object::*func)(Arg), const Arg arg) {
  return new mem_fn0_b1_t<Object, Result, Arg>(object, func, arg);
}

}  // namespace ulex

#endif
