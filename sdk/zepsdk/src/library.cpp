// libzepsdk.so: the exported ZEP_* functions and everything behind them come
// from the static libraries linked whole; this file gives the library its
// one translation unit of its own.
#include <zepsdk.h>
