// R's start-up routine for the package: registers the host entries with their exact types.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "quorvel.h"

namespace {

const R_NativePrimitiveArgType GMMrespR_t[] = {REALSXP, REALSXP, REALSXP, REALSXP, INTSXP, INTSXP,
                                               INTSXP,  REALSXP, REALSXP, INTSXP,  INTSXP};
const R_NativePrimitiveArgType GMMlearnR_t[] = {REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,
                                                INTSXP,  REALSXP, REALSXP, REALSXP, REALSXP,
                                                REALSXP, REALSXP, INTSXP,  INTSXP,  INTSXP,
                                                REALSXP, REALSXP, REALSXP, INTSXP};
const R_NativePrimitiveArgType QDAtest_t[] = {REALSXP, REALSXP, REALSXP, REALSXP,
                                              INTSXP,  INTSXP,  INTSXP,  INTSXP};

const R_CMethodDef c_methods[] = {
    {"GMMrespR", (DL_FUNC)&GMMrespR, 11, const_cast<R_NativePrimitiveArgType*>(GMMrespR_t)},
    {"GMMlearnR", (DL_FUNC)&GMMlearnR, 19, const_cast<R_NativePrimitiveArgType*>(GMMlearnR_t)},
    {"QDAtest", (DL_FUNC)&QDAtest, 8, const_cast<R_NativePrimitiveArgType*>(QDAtest_t)},
    {nullptr, nullptr, 0, nullptr}};

}  // namespace

extern "C" attribute_visible void R_init_quorvel(DllInfo* dll) {
  R_registerRoutines(dll, c_methods, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
