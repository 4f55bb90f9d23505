// R's start-up routine for the package: registers the entries of entries.h with their exact types.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "package.h"
#include "quorvel.h"

namespace {

// R's type of one argument of a .C entry: every entry takes double* and int* only.
template <class T>
struct ArgType;
template <>
struct ArgType<double*> {
  static constexpr R_NativePrimitiveArgType value = REALSXP;
};
template <>
struct ArgType<int*> {
  static constexpr R_NativePrimitiveArgType value = INTSXP;
};

// An entry's argument count and types, read off its declaration.
template <class F>
struct Signature;
template <class... Args>
struct Signature<void (*)(Args...)> {
  static constexpr int count = sizeof...(Args);
  static R_NativePrimitiveArgType types[sizeof...(Args)];
};
template <class... Args>
R_NativePrimitiveArgType Signature<void (*)(Args...)>::types[sizeof...(Args)] = {ArgType<Args>::value...};

// fn is a function or a pointer to one (+fn is the pointer either way).
#define QV_ENTRY(name, fn) \
  {name, reinterpret_cast<DL_FUNC>(+fn), Signature<decltype(+fn)>::count, Signature<decltype(+fn)>::types},
const R_CMethodDef c_methods[] = {
#include "entries.h"
    {nullptr, nullptr, 0, nullptr}};
#undef QV_ENTRY

}  // namespace

extern "C" attribute_visible void R_init_quorvel(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
