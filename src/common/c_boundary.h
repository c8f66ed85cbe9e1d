// The edge between the libraries' C interface and their C++ inside. A C
// caller cannot catch an exception, and a C++ caller of a C interface does not
// expect one: every exported function runs its body through c_call, which
// turns an exception into errno and the function's failure result.
//
// Header-only: libtavoenergy links nothing of the sampler's.
#pragma once

#include <cerrno>
#include <new>
#include <system_error>
#include <type_traits>

namespace tavo {

// errno for an exception caught at the edge: ENOMEM for memory, the system's
// own code for a system error (EAGAIN: a thread could not be started), else
// EIO.
inline void set_errno_for_current_exception() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  } catch (const std::system_error& e) {
    errno = e.code().category() == std::generic_category() && e.code().value() != 0
                ? e.code().value()
                : EIO;
  } catch (...) {
    errno = EIO;
  }
}

// body()'s result, or `failure` (after setting errno) if body throws. The
// failure value is converted to body's result type, so that `-1` or `nullptr`
// can be written as they are.
template <typename F>
std::invoke_result_t<F&> c_call(std::type_identity_t<std::invoke_result_t<F&>> failure,
                                F&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_errno_for_current_exception();
    return failure;
  }
}

// What an export gives for a null pointer it cannot do without: `result`,
// with errno EINVAL.
template <typename T>
T null_argument(T result) noexcept {
  errno = EINVAL;
  return result;
}
inline void null_argument() noexcept { errno = EINVAL; }

// For functions without a result: an exception only sets errno.
template <typename F>
void c_call(F&& body) noexcept {
  try {
    body();
  } catch (...) {
    set_errno_for_current_exception();
  }
}

}  // namespace tavo
