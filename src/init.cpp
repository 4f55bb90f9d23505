// R's start-up routine for the package: registers the host entries with their exact types.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "quorvel.h"

namespace {

const R_NativePrimitiveArgType QDAtest_t[] = {REALSXP, REALSXP, REALSXP, REALSXP,
                                              INTSXP,  INTSXP,  INTSXP,  INTSXP};

const R_NativePrimitiveArgType LDAtrain_t[] = {REALSXP, INTSXP,  INTSXP,  INTSXP,
                                               INTSXP,  REALSXP, INTSXP,  REALSXP,
                                               REALSXP, REALSXP, REALSXP, INTSXP};
const R_NativePrimitiveArgType QDAtrain_t[] = {REALSXP, INTSXP,  INTSXP,  INTSXP,  INTSXP,
                                               REALSXP, INTSXP,  REALSXP, REALSXP, REALSXP,
                                               REALSXP, REALSXP, INTSXP,  INTSXP};

const R_CMethodDef c_methods[] = {
    {"QDAtest", (DL_FUNC)&QDAtest, 8, const_cast<R_NativePrimitiveArgType*>(QDAtest_t)},
    {"LDAtrain", (DL_FUNC)&LDAtrain, 12, const_cast<R_NativePrimitiveArgType*>(LDAtrain_t)},
    {"QDAtrain", (DL_FUNC)&QDAtrain, 14, const_cast<R_NativePrimitiveArgType*>(QDAtrain_t)},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" attribute_visible void R_init_quorvel(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
