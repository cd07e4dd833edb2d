/* The same small host as C++98, the C++ of the compilers old hosts are built with. */
#include "abi_c_check.c"
