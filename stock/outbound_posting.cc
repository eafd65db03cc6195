#include "quorstock/cls_stock.h"
#include "stock/guard.h"

namespace quorstock {}  // namespace quorstock
