/* r_watch.h: the R package's watch over its fits (progress lines through R's
 * console, R's interrupt check), package-only: built with the package, never
 * with the library alone. */
#ifndef QUORVEL_R_WATCH_H
#define QUORVEL_R_WATCH_H
#ifdef __cplusplus
extern "C" {
#endif
/* Makes R the host that watches the learners' package entries; called once by R_init_quorvel. */
void qv_watch_from_r(void);
#ifdef __cplusplus
}
#endif
#endif
