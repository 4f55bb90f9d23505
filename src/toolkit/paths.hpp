// Which instruction set a vectorised kernel runs on, chosen at run time.
#ifndef QUORVEL_PATHS_HPP
#define QUORVEL_PATHS_HPP

// Every kernel is written once, as an always-inline body over the generic
// vector types, and compiled once per path below. The paths differ only in
// the instructions the compiler may pick for the same operations in the same
// order (fused multiply-add stays off on every path), so all of them give the
// same bits; the widest one the CPU runs is taken.
//
// Per-function target attributes and __builtin_cpu_supports exist for x86-64
// under GCC and clang on every object format (ELF, PE, Mach-O); elsewhere
// (ARM, other compilers) only the plain path is built, and the generic
// vectors lower to what that target has (NEON on aarch64).
#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define QUORVEL_X86_PATHS 1
#define QV_TARGET_AVX2 __attribute__((target("avx2")))
#define QV_TARGET_AVX512 __attribute__((target("avx2,avx512f,avx512dq,avx512vl,avx512bw")))
#else
#define QUORVEL_X86_PATHS 0
#endif

#define QV_INLINE inline __attribute__((always_inline))

namespace quorvel {

enum class CpuPath : int { plain = 0, avx2 = 1, avx512 = 2 };

// The widest path this CPU (and its operating system's saved vector state)
// runs. It is looked up once; the library stores nothing else.
CpuPath cpu_path();

}  // namespace quorvel

// Defines `ret name params` to run name##_body (an always-inline function of
// the same parameters) on the widest path the CPU has. `args` names the
// parameters in order, in parentheses.
#if QUORVEL_X86_PATHS
// The three paths of `ret name params`, the AVX-512 one running body512.
#define QV_PATHS_OF(ret, name, params, args, body512)                               \
  QV_TARGET_AVX512 __attribute__((noinline)) ret name##_avx512 params { return body512 args; } \
  QV_TARGET_AVX2 __attribute__((noinline)) ret name##_avx2 params { return name##_body args; }  \
  __attribute__((noinline)) ret name##_plain params { return name##_body args; }               \
  ret name params {                                                                  \
    switch (quorvel::cpu_path()) {                                                   \
      case quorvel::CpuPath::avx512: return name##_avx512 args;                      \
      case quorvel::CpuPath::avx2: return name##_avx2 args;                          \
      default: return name##_plain args;                                             \
    }                                                                                \
  }
#define QV_PATHS(ret, name, params, args) QV_PATHS_OF(ret, name, params, args, name##_body)
// As QV_PATHS, but the AVX-512 path runs name##_body512: the same values by
// the same operations in the same order as name##_body, with more of them side
// by side in 512-bit lanes. The AVX2 and plain paths keep name##_body.
#define QV_PATHS_512(ret, name, params, args) QV_PATHS_OF(ret, name, params, args, name##_body512)
#else
#define QV_PATHS(ret, name, params, args) \
  ret name params { return name##_body args; }
#define QV_PATHS_512(ret, name, params, args) \
  ret name params { return name##_body args; }
#endif

#endif  // QUORVEL_PATHS_HPP
