// Checks the streaming capture of standard error against a plain model
// that sees the whole text at once. The first input byte sets the limit,
// the second the size of the pieces; in the rest, a byte 0xff stands for
// the whole GOPATH warning line, so that it comes up often.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "process/capture.h"

namespace {

constexpr std::string_view kWarning = "${GOPATH}/src: warning: directory does not exist.\n";

drevik::Captured model(const std::string& in, std::size_t limit) {
  std::string kept;
  for (std::size_t at = 0; at < in.size();) {
    const std::size_t nl = in.find('\n', at);
    const std::size_t end = nl == std::string::npos ? in.size() : nl + 1;
    const std::string_view line(in.data() + at, end - at);
    if (line != kWarning) {
      kept += line;
    }
    at = end;
  }
  if (kept.size() <= limit) {
    return {kept, 0};
  }
  const std::size_t dropped = kept.size() - limit;
  kept.resize(limit);
  return {kept, dropped};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) {
    return 0;
  }
  const std::size_t limit = data[0];
  const std::size_t piece = data[1] % 64 + 1;
  std::string in;
  for (std::size_t i = 2; i < size; ++i) {
    if (data[i] == 0xff) {
      in += kWarning;
    } else {
      in += static_cast<char>(data[i]);
    }
  }
  drevik::Capture capture(limit, kWarning);
  for (std::size_t at = 0; at < in.size(); at += piece) {
    capture.add(std::string_view(in).substr(at, piece));
  }
  const drevik::Captured got = capture.take();
  const drevik::Captured expected = model(in, limit);
  if (got.kept != expected.kept || got.leftOut != expected.leftOut) {
    std::abort();
  }
  return 0;
}
