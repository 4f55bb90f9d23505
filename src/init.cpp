// R's start-up routine for the package: registers the entries of entries.h with their exact types.
#include <cstring>
#include <new>

#include "toolkit/internal.hpp"
#include "toolkit/math.hpp"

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

// A failed allocation inside the library becomes the R condition
// quorvel_memory_error, raised by the package's qv_memory_error() with the
// bytes that were asked for. Called only once every native owner is gone.
[[noreturn]] void raise_memory_error(double bytes) {
  SEXP ns = PROTECT(R_FindNamespace(Rf_mkString("quorvel")));
  SEXP call = PROTECT(Rf_lang2(Rf_install("qv_memory_error"), Rf_ScalarReal(bytes)));
  Rf_eval(call, ns);
  UNPROTECT(2);
  Rf_error("not enough memory");
}

// Runs one entry inside a boundary that catches the library's failed
// allocations (so no exception reaches R's C code, and an exported routine
// inside passes its failure here rather than answering with a status), then,
// with nothing of the library left on the stack, raises the error. The
// package's own entries (qv_*) report through R what the exported routines
// print for their native callers.
// The math the package's entries compute with, from the option quorvel.math
// as it stands at this call: "own" (or unset) the package's correctly rounded
// exp and log, "platform" the C library's. Anything else is refused, by the
// package's qv_math_error(), before the library runs.
quorvel::MathKind option_math() {
  SEXP v = Rf_GetOption1(Rf_install("quorvel.math"));
  if (v == R_NilValue) return quorvel::MathKind::own;
  if (TYPEOF(v) == STRSXP && XLENGTH(v) == 1 && STRING_ELT(v, 0) != NA_STRING) {
    const char* s = CHAR(STRING_ELT(v, 0));
    if (std::strcmp(s, "own") == 0) return quorvel::MathKind::own;
    if (std::strcmp(s, "platform") == 0) return quorvel::MathKind::platform;
  }
  SEXP ns = PROTECT(R_FindNamespace(Rf_mkString("quorvel")));
  SEXP call = PROTECT(Rf_lang2(Rf_install("qv_math_error"), v));
  Rf_eval(call, ns);
  UNPROTECT(2);
  Rf_error("option quorvel.math must be \"own\" or \"platform\"");
}

template <class Run>
void guarded(bool package, const Run& run) {
  bool failed = false, other = false;
  double bytes = 0.0;
  const quorvel::MathKind math = option_math();
  {
    const quorvel::Boundary boundary;
    const quorvel::QuietFailures quiet(package);
    // The exported routines take the platform's math whatever this says.
    const quorvel::PackageMathScope math_scope(math);
    try {
      run();
    } catch (const std::bad_alloc& e) {
      failed = true;
      bytes = quorvel::requested_bytes(e);
    } catch (...) {
      other = true;  // none is thrown on purpose; R must not see one all the same
    }
  }
  if (failed) raise_memory_error(bytes);
  if (other) Rf_error("quorvel: an internal error ended the call");
}

// What R calls for each entry: F is the entry (a function) or the address of
// a constant pointer to it (the learners' R-watched entries).
template <auto F, bool Package>
struct Guarded;
template <class... A, void (*F)(A...), bool Package>
struct Guarded<F, Package> {
  static void call(A... a) { guarded(Package, [&] { F(a...); }); }
};
template <class... A, void (*const* F)(A...), bool Package>
struct Guarded<F, Package> {
  static void call(A... a) { guarded(Package, [&] { (*F)(a...); }); }
};
constexpr bool package_entry(const char* name) { return name[0] == 'q' && name[1] == 'v' && name[2] == '_'; }

// fn is a function or a pointer to one (+fn is the pointer either way).
#define QV_ENTRY(name, fn)                                                                     \
  {name, reinterpret_cast<DL_FUNC>(&Guarded<&fn, package_entry(name)>::call),                  \
   Signature<decltype(+fn)>::count, Signature<decltype(+fn)>::types},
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
