// handle-error and login-error-text: the error module's dispatcher and texts.

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/arguments.h"
#include "cli/commands.h"
#include "cli/json_writer.h"
#include "cli/render.h"
#include "quorstock/errors.h"

namespace quorstock::cli {

// A word counts as positional when it does not start with "--" or when it follows "--"; --times
// and --press each consume the next word, and press starts from the global option.
int HandleErrorCommand(const Options& o) {
  constexpr char kForm[] = "handle-error takes NUMBER [DESCRIPTION] [--times N] [--press BUTTON]";
  std::vector<std::string> positional;
  int64_t times = 1;
  std::optional<Answer> press = o.press;
  bool options_end = false;
  for (size_t i = 1; i < o.rest.size(); ++i) {
    const std::string& a = o.rest[i];
    if (options_end || a.rfind("--", 0) != 0) {
      positional.push_back(a);
    } else if (a == "--") {
      options_end = true;  // a DESCRIPTION that itself starts with "--" follows
    } else if (a == "--times" || a == "--press") {
      // An option given as the last word has no value and is refused rather than read past the
      // end.
      if (i + 1 >= o.rest.size()) throw UsageError{a + " needs a value"};
      const std::string& v = o.rest[++i];
      if (a == "--times") {
        // Only 1 to INT32_MAX repeats are accepted, so zero or negative counts never reach the
        // loop.
        auto n = ParseInteger(v, 1, INT32_MAX);
        if (!n) throw UsageError{"--times must be a positive integer, got '" + v + "'"};
        times = *n;
      } else {
        Answer answer;
        if (!ParseAnswer(v, &answer)) throw UsageError{"unknown button '" + v + "'"};
        press = answer;
      }
    } else {
      // Never a DESCRIPTION: a mistyped or misplaced option would otherwise
      // be shown as the failure's text.
      throw UsageError{"unknown option '" + a + "' of handle-error; " + kForm};
    }
  }
  // Exactly NUMBER and an optional DESCRIPTION; a missing DESCRIPTION is passed on as an empty
  // text.
  if (positional.empty() || positional.size() > 2) throw UsageError{kForm};
  // The range check keeps the later cast to int32_t exact.
  auto number = ParseInteger(positional[0], INT32_MIN, INT32_MAX);
  if (!number) throw UsageError{"NUMBER must be an integer, got '" + positional[0] + "'"};
  const std::string description = positional.size() > 1 ? positional[1] : "";
  // A fresh RecordingBox for each repeat keeps every output line to the messages of that one call;
  // --times 3 prints three lines.
  for (int64_t i = 0; i < times; ++i) {
    // The failure is the one given: its messages carry no number of their own.
    RecordingBox box(press, /*with_failures=*/false);
    const ErrType answer = HandleError(static_cast<int32_t>(*number), description, box,
                                       o.language.value_or(LanguageFromEnvironment()));
    std::cout << "{\"result\":" << JsonString(ErrTypeName(answer))
              << ",\"value\":" << static_cast<int32_t>(answer) << ",\"messages\":" << box.Text()
              << "}" << std::endl;
  }
  return kExitOk;
}

int LoginErrorTextCommand(const Options& o) {
  if (o.rest.size() != 2) throw UsageError{"login-error-text takes one CODE"};
  // The int16 range check refuses 40000 as a usage error instead of letting the cast wrap it.
  auto code = ParseInteger(o.rest[1], INT16_MIN, INT16_MAX);
  if (!code)
    throw UsageError{"CODE must be an integer from -32768 to 32767, got '" + o.rest[1] + "'"};
  std::cout << "{\"code\":" << *code << ",\"text\":"
            << JsonString(LoginErrorText(static_cast<int16_t>(*code),
                                         o.language.value_or(LanguageFromEnvironment())))
            << "}" << std::endl;
  return kExitOk;
}

}  // namespace quorstock::cli
