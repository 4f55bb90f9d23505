// Which instruction set a vectorised kernel runs on, chosen at run time.
#ifndef QUORVEL_PATHS_HPP
#define QUORVEL_PATHS_HPP

// Every kernel is written once, as an always-inline body templated over a
// lane type (toolkit/lanes.hpp), and compiled once per path below with that
// path's lane type. The paths differ only in the instructions and the tiles
// the compiler may pick for the same operations in the same order (fused
// multiply-add stays off on every path), so all of them give the same bits;
// the widest one the CPU runs is taken.
//
// Per-function target attributes and __builtin_cpu_supports exist for x86-64
// under GCC and clang on every object format (ELF, PE, Mach-O): there the
// 128-bit path is SSE2, which every x86-64 has, and AVX2 and AVX-512 are
// chosen at run time. On aarch64 the 128-bit path is NEON, which every
// aarch64 has. Elsewhere (other CPUs, other compilers) only the plain path,
// one double at a time, is built.
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_X86_PATHS 1
#define QV_TARGET_AVX2 __attribute__((target("avx2")))
#define QV_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl,avx512bw")))
#else
#define QUORVEL_X86_PATHS 0
#endif
#if defined(__aarch64__) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_NEON_PATH 1
#else
#define QUORVEL_NEON_PATH 0
#endif

#define QV_INLINE inline __attribute__((always_inline))

#include "toolkit/lanes.hpp"

namespace quorvel {

// v128 is SSE2 on x86-64 and NEON on aarch64.
enum class CpuPath : int { plain = 0, v128 = 1, avx2 = 2, avx512 = 3 };

// The widest path this CPU (and its operating system's saved vector state)
// runs. It is looked up once; the library stores nothing else.
CpuPath cpu_path();

}  // namespace quorvel

// Defines `ret name params` to run name##_body<L> (QV_PATHS_OF: body<L>) (an always-inline function
// template of the same parameters over the lane type L) on the widest path
// the CPU has, with that path's lane type. `args` names the parameters in
// order, in parentheses. A call goes from name to the chosen path's copy,
// into which the body is inlined.
#define QV_PATH_COPY(attrs, ret, name, body, path, L, params, args) \
  attrs __attribute__((noinline)) ret name##_##path params { return body<quorvel::L> args; }
#if QUORVEL_X86_PATHS
#define QV_PATHS_OF(ret, name, body, params, args)                               \
  QV_PATH_COPY(QV_TARGET_AVX512, ret, name, body, avx512, Path512, params, args) \
  QV_PATH_COPY(QV_TARGET_AVX2, ret, name, body, avx2, Path256, params, args)     \
  QV_PATH_COPY(, ret, name, body, sse2, Path128, params, args)                   \
  QV_PATH_COPY(, ret, name, body, plain, PathPlain, params, args)                \
  ret name params {                                                        \
    switch (quorvel::cpu_path()) {                                         \
      case quorvel::CpuPath::avx512: return name##_avx512 args;            \
      case quorvel::CpuPath::avx2: return name##_avx2 args;                \
      case quorvel::CpuPath::v128: return name##_sse2 args;                \
      default: return name##_plain args;                                   \
    }                                                                      \
  }
#elif QUORVEL_NEON_PATH
#define QV_PATHS_OF(ret, name, body, params, args)                 \
  QV_PATH_COPY(, ret, name, body, neon, Path128, params, args)     \
  QV_PATH_COPY(, ret, name, body, plain, PathPlain, params, args)  \
  ret name params {                                          \
    if (quorvel::cpu_path() == quorvel::CpuPath::v128)       \
      return name##_neon args;                               \
    return name##_plain args;                                \
  }
#else
#define QV_PATHS_OF(ret, name, body, params, args) \
  ret name params { return body<quorvel::PathPlain> args; }
#endif
// The usual case: the body is name##_body.
#define QV_PATHS(ret, name, params, args) QV_PATHS_OF(ret, name, name##_body, params, args)

#endif  // QUORVEL_PATHS_HPP
