#ifndef QUORSTOCK_BENCH_WORKLOAD_H_
#define QUORSTOCK_BENCH_WORKLOAD_H_

// The calls each benchmark makes: generated from the account's shape,
// deterministic, spread over many keys with realistic amounts. A list of
// calls that writes undoes itself over one pass (a draw and later its
// take-back, an issue voucher and later its reversal), so that cycling
// through it keeps running the very statements that were recorded.

#include <cstdint>
#include <string>
#include <vector>

#include "bench/account.h"
#include "quorstock/cls_stock.h"
#include "quorstock/kit.h"

namespace quorstock::bench {

enum class Op {
  kGetQuantity,
  kGetSumQuantity,
  kStockNotZero,
  kCheckSafeLowTopStock,
  kModifyCurrentQuantity,
  kGetAllowOutQuantity,
  kBatchAllowOut,
  kModifyInVouchSumOut,
  kVoucher,               // rows in autocommit: every step its own transaction
  kVoucherInTransaction,  // the same inside one host transaction
};

inline constexpr Op kAllOps[] = {
    Op::kGetQuantity,          Op::kGetSumQuantity,        Op::kStockNotZero,
    Op::kCheckSafeLowTopStock, Op::kModifyCurrentQuantity, Op::kGetAllowOutQuantity,
    Op::kBatchAllowOut,        Op::kModifyInVouchSumOut,   Op::kVoucher,
    Op::kVoucherInTransaction};

// The benchmark's name of an operation ("GetQuantity", "Voucher200Txn", ...).
std::string OpName(Op op, int voucher_rows);
bool FindOp(const std::string& name, int voucher_rows, Op* op);
bool Writes(Op op);

// One voucher row: a stock check, the on-hand change, the batch check and
// the posting against the inbound row.
struct VoucherRow {
  std::string wh, inv, f1, f2;
  int32_t id = 0;
  double quantity = 0, num = 0;
};

struct Call {
  std::string wh, inv, f1, f2;
  int32_t id = 0;
  double quantity = 0, num = 0;
  int16_t check_style = 0;
  std::vector<VoucherRow> rows;  // vouchers only
};

struct WorkloadSize {
  int reads = 1024;        // calls in the list of a reading operation
  int write_pairs = 200;   // postings (each later taken back) of a writing one
  int voucher_rows = 200;  // rows per voucher; the list is a voucher and its reversal
};

std::vector<Call> MakeCalls(Op op, const AccountShape& shape, const WorkloadSize& size);

// Draws on the inbound rows received into the stock rows of writer slot
// `slot` (0 to 3, a quarter of the rows each; ModifyInVouchSumOut's list
// uses slot 1), then their take-backs in the same order.
std::vector<Call> DrawCalls(const AccountShape& shape, int slot, int pairs);

// Runs one call through the library. Returns a figure of the answers, for
// the caller to keep from the optimiser. Only the host transaction's own
// begin and commit can throw (Failure).
double Invoke(Op op, clsStock& stock, Connection& connection, const Call& call);

// Library calls one Call makes (four per voucher row).
int LibraryCalls(Op op, const Call& call);

}  // namespace quorstock::bench

#endif  // QUORSTOCK_BENCH_WORKLOAD_H_
