# .C detects writes past the end of an output array with this on.
options(CBoundsCheck = TRUE)
