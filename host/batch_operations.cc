#include "host/operation_table.h"

namespace quorstock::table {

void AddBatchOperations(std::vector<OperationSpec>& t) { (void)t; }

}  // namespace quorstock::table
