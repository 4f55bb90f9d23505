#!/usr/bin/env python3
"""Prints the constants and tables of src/toolkit/crmath.cpp (run from anywhere:
python3 tests/crmath/make_tables.py > /tmp/t.txt, then paste). Every value is
checked again against MPFR by tests/crmath/crmath_test.cpp."""
import struct
from mpmath import mp, mpf, log, exp, floor, nint, ldexp, frexp

mp.prec = 400


def rn(v):
    """v rounded to the nearest double (ties to even, through mpmath's rounding)."""
    with mp.workprec(53):
        return float(+v)


def trunc_bits(v, bits):
    """v truncated toward zero to `bits` significant bits, as a double."""
    m, e = frexp(v)  # v = m 2^e, 0.5 <= |m| < 1
    scaled = int(mp.floor(abs(m) * 2**bits)) * (1 if m > 0 else -1)
    return float(ldexp(mpf(scaled), e - bits))


def h(d):
    return d.hex()


def bits_to_double(u):
    return struct.unpack('<d', struct.pack('<Q', u))[0]


LN2 = log(2)
print('// exp')
print('inv_step', h(rn(256 / LN2)))
C = LN2 / 256
c1 = trunc_bits(C, 34)
c2 = trunc_bits(C - c1, 34)
c3 = rn(C - c1 - c2)
print('c1', h(c1), 'c2', h(c2), 'c3', h(c3))
print('coef', ' '.join(h(rn(mpf(1) / f)) for f in (6, 24, 120, 720)))
print('exp table (hi, lo) for 2^(j/256)')
for j in range(256):
    t = mp.power(2, mpf(j) / 256)
    m, e = frexp(t)  # hi: t rounded to nearest at 27 significant bits
    hi = float(ldexp(nint(m * 2**27), e - 27))
    lo = rn(t - hi)
    print('    {%s, %s},' % (h(hi), h(lo)))

print('// exp, the quick step')
print('c2q', h(rn(C - c1)))
print('coef', ' '.join(h(rn(mpf(1) / f)) for f in (6, 24, 120)))
print('quick exp table (hi, lo) for 2^(j/256), hi rounded to nearest')
for j in range(256):
    t = mp.power(2, mpf(j) / 256)
    hi = rn(t)
    lo = rn(t - hi)
    print('    {%s, %s},' % (h(hi), h(lo)))

print('// log')
ln2h = trunc_bits(LN2, 42)
print('ln2h', h(ln2h), 'ln2l', h(rn(LN2 - ln2h)))
print('coef', ' '.join(h(rn(mpf((-1) ** (n + 1)) / n)) for n in range(3, 10)))
T0 = 0x3FE6A00000000000
zmax = mpf(0)
print('log table (c, -log(c) hi, lo)')
for j in range(256):
    a = mpf(bits_to_double(T0 + (j << 44)))
    b = mpf(bits_to_double(T0 + ((j + 1) << 44)))
    if j in (149, 150):
        c = mpf(1)
    else:
        c = nint(1024 * 2 / (a + b)) / 1024
    assert int(c * 1024) < 2048
    zmax = max(zmax, abs(a * c - 1), abs(b * c - 1))
    L = -log(c)
    hi = rn(L)
    lo = rn(L - hi)
    print('    {%s, %s, %s},' % (h(float(c)), h(hi), h(lo)))
print('max |z|', float(zmax), float(log(zmax, 2)))

print('// fixed point')
v = int(floor(LN2 * mpf(2) ** 240))
limbs = [(v >> (32 * i)) & 0xFFFFFFFF for i in range(8)]
print('ln2 limbs (least significant first)', ', '.join('0x%08x' % l for l in limbs))
print('sqrt2 M', int(floor(mp.sqrt(2) * 2**52)))
