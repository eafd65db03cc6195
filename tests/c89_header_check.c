/* The public C headers compile as strict C89: hosts with old compilers
 * include them too. */
#include "quorstock/loader.h"
#include "quorstock/quorstock.h"

int quorstock_c89_header_check(void);
int quorstock_c89_header_check(void) { return QUORSTOCK_ABI_VERSION; }
