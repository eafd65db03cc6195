/* Links libBrelStock directly and asks one question through its C
 * interface: abi_consumer ACCOUNT_DATABASE */
#include <quorstock/quorstock.h>
#include <stdio.h>

int main(int argc, char** argv) {
  quorstock_kit* kit = NULL;
  quorstock_stock* stock = NULL;
  quorstock_value result;
  int32_t opened = 0;
  if (argc != 2) {
    fprintf(stderr, "usage: abi_consumer ACCOUNT_DATABASE\n");
    return 2;
  }
  if (quorstock_kit_open(argv[1], &kit) != QUORSTOCK_OK) {
    fprintf(stderr, "abi_consumer: %s\n", quorstock_last_error());
    return 1;
  }
  /* The thread's global object: no instance to create. */
  quorstock_global_stock(&stock);
  quorstock_stock_init(stock, kit, &opened);
  if (quorstock_call(stock, "giNumDecDgt", NULL, 0, &result) != QUORSTOCK_OK) {
    fprintf(stderr, "abi_consumer: %s\n", quorstock_stock_error(stock));
    return 1;
  }
  printf("QuorStock %s: giNumDecDgt -> %d\n", quorstock_version(), (int)result.integer);
  quorstock_kit_release(kit);
  return 0;
}
