#include "process/failure.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Each byte below 0x20, and 0x7f, is written out; every other byte,
// those of UTF-8 among them, is kept as it is.
TEST(Visible, ControlBytesAreWrittenOutAndTheRestKept) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"/usr/bin/protoc", "/usr/bin/protoc"},
      {"/bin/sh\r", "/bin/sh\\r"},
      {"a\nb\tc", "a\\nb\\tc"},
      {"\x1b[2K\x07", "\\x1b[2K\\x07"},
      {std::string("\0\x01\x1f", 3), "\\x00\\x01\\x1f"},
      {"\x7f", "\\x7f"},
      {" ~", " ~"},
      {"\\r", "\\r"},
      {"caf\xc3\xa9 \xe2\x80\xa2 \x80\xff", "caf\xc3\xa9 \xe2\x80\xa2 \x80\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drevik::visible(c.text), c.shown) << c.shown;
  }
  for (int byte = 0; byte < 256; ++byte) {
    const std::string shown = drevik::visible(std::string(1, static_cast<char>(byte)));
    EXPECT_EQ(shown.size() == 1, byte >= 0x20 && byte != 0x7f) << byte;
  }
}

}  // namespace
