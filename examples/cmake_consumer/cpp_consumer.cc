// Links the C++ classes and asks through clsStock directly:
// cpp_consumer ACCOUNT_DATABASE
#include <quorstock/cls_stock.h>
#include <quorstock/dispatch.h>
#include <quorstock/errors.h>
#include <quorstock/kit.h>

#include <iostream>

int main(int argc, char** argv) {
  // Exit status 2 marks a usage error, set apart from status 1 for every failure after the
  // arguments are accepted.
  if (argc != 2) {
    std::cerr << "usage: cpp_consumer ACCOUNT_DATABASE\n";
    return 2;
  }
  // Any quorstock::Failure thrown while opening the kit or asking the stock ends in the catch
  // below with status 1.
  try {
    auto kit = quorstock::Kit::Open(argv[1]);
    quorstock::clsStock stock;
    // A false Init ends with status 1 and prints nothing, unlike a thrown Failure.
    if (!stock.Init(kit)) return 1;
    std::cout << "giStrsQuanDecDgt -> " << stock.giStrsQuanDecDgt() << "\n";
    std::cout << "operations -> " << quorstock::Operations().size() << "\n";
    std::cout << "LoginErrorText(103) -> " << quorstock::LoginErrorText(103) << "\n";
  } catch (const quorstock::Failure& f) {
    std::cerr << "cpp_consumer: " << f.number() << " " << f.description() << "\n";
    return 1;
  }
  return 0;
}
