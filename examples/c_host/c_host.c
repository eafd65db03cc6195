/*
 * A host in C that knows only the ProgID: it finds the QuorStock component
 * through the per-user component registry, loads it, and calls operations
 * of clsStock by name on an account database.
 *
 *   cc c_host.c $(pkg-config --cflags --libs quorstock-loader) -o c_host
 *   quorstock register            # once, by the installer
 *   ./c_host /path/to/account.db
 */
#include <quorstock/loader.h>
#include <stdio.h>

static const quorstock_class_object* qs;

/* The host's message box: a console line, answering the first button. */
static int32_t console_box(void* user_data, const char* text, int32_t buttons, int32_t icon,
                           const char* title) {
  (void)user_data;
  printf("message [%s] %s (buttons %d, icon %d)\n", title, text, (int)buttons, (int)icon);
  switch (buttons) {
    case QUORSTOCK_BUTTONS_ABORT_RETRY_IGNORE:
      return QUORSTOCK_ANSWER_ABORT;
    case QUORSTOCK_BUTTONS_YES_NO_CANCEL:
    case QUORSTOCK_BUTTONS_YES_NO:
      return QUORSTOCK_ANSWER_YES;
    case QUORSTOCK_BUTTONS_RETRY_CANCEL:
      return QUORSTOCK_ANSWER_RETRY;
    default:
      return QUORSTOCK_ANSWER_OK;
  }
}

static void print_value(const quorstock_value* v) {
  switch (v->kind) {
    case QUORSTOCK_BOOLEAN:
    case QUORSTOCK_INT16:
    case QUORSTOCK_INT32:
      printf("%d", (int)v->integer);
      break;
    case QUORSTOCK_DOUBLE:
      printf("%g", v->number);
      break;
    case QUORSTOCK_TEXT:
      printf("%s", v->text);
      break;
    default:
      printf("(kind %d)", (int)v->kind);
  }
}

/* Calls `name` and prints its answer; 0 when the call failed. */
static int call(quorstock_stock* stock, const char* label, const char* name, quorstock_value* args,
                int32_t count) {
  quorstock_value result;
  quorstock_status status = qs->call(stock, name, args, count, &result);
  if (status != QUORSTOCK_OK) {
    printf("%s failed: %s %d %s\n", label, qs->status_name(status), (int)qs->last_error_number(),
           qs->stock_error(stock));
    return 0;
  }
  printf("%s -> ", label);
  print_value(&result);
  printf("\n");
  return 1;
}

int main(int argc, char** argv) {
  quorstock_component component;
  quorstock_kit* kit = NULL;
  quorstock_stock* stock = NULL;
  char error[1024];
  int32_t opened = 0;
  quorstock_value args[4];
  int ok = 1;

  if (argc != 2) {
    fprintf(stderr, "usage: c_host ACCOUNT_DATABASE\n");
    return 2;
  }
  if (quorstock_load_component(QUORSTOCK_PROGID, NULL, &component, error, sizeof error) !=
      QUORSTOCK_OK) {
    fprintf(stderr, "c_host: %s\n", error);
    return 1;
  }
  qs = component.class_object;
  printf("loaded %s %s from %s\n", qs->progid, qs->clsid, qs->library_path);

  if (qs->kit_open(argv[1], &kit) != QUORSTOCK_OK) {
    fprintf(stderr, "c_host: %s\n", qs->last_error());
    return 1;
  }
  qs->create_instance(&stock);
  qs->stock_set_message_box(stock, console_box, NULL);
  qs->stock_init(stock, kit, &opened);
  printf("Init -> %d\n", (int)opened);
  qs->kit_release(kit); /* the object keeps its own reference */

  ok &= call(stock, "giStrsQuanDecDgt", "giStrsQuanDecDgt", NULL, 0);
  args[0] = quorstock_text("ST");
  args[1] = quorstock_text("sCanUseQuantity");
  ok &= call(stock, "GetInformation(ST, sCanUseQuantity)", "GetInformation", args, 2);
  args[0] = quorstock_text("01");
  args[1] = quorstock_text("A01");
  args[2] = quorstock_text("");
  args[3] = quorstock_text("");
  ok &= call(stock, "GetQuantity(01, A01)", "getquantity", args, 4);

  /* Written-back arguments: the limits land in args[1..3]. */
  args[0] = quorstock_text("A01");
  args[1] = quorstock_double(0);
  args[2] = quorstock_double(0);
  args[3] = quorstock_double(0);
  if (call(stock, "GetTopAndLowStock(A01)", "GetTopAndLowStock", args, 4)) {
    printf("written dblTop=%g dblSafe=%g dblLow=%g\n", args[1].number, args[2].number,
           args[3].number);
  } else {
    ok = 0;
  }

  /* A failure the operation passes on comes back as a status and a message. */
  args[0] = quorstock_text("AA");
  args[1] = quorstock_text("NoSuchOption");
  call(stock, "GetInformation(AA, NoSuchOption)", "GetInformation", args, 2);

  qs->stock_release(stock);
  if (quorstock_unload_component(&component, error, sizeof error) != QUORSTOCK_OK) {
    fprintf(stderr, "c_host: %s\n", error);
    return 1;
  }
  printf("unloaded\n");
  return ok ? 0 : 1;
}
