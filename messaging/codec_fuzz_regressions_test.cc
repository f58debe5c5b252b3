// Replays every input the fuzz targets ever crashed on (and the hostile
// shapes they are seeded with) through the three decoders.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "messaging/codec_fuzz_checks.h"

namespace flutter {
namespace {

TEST(CodecFuzzRegressionsTest, EveryKeptInputDecodesSoundly) {
  const std::filesystem::path folder(FR_CODEC_FUZZ_REGRESSIONS_DIR);
  ASSERT_TRUE(std::filesystem::is_directory(folder)) << folder;
  int replayed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(fuzz_checks::CheckValueDecode(bytes.data(), bytes.size()), "");
    EXPECT_EQ(fuzz_checks::CheckMethodCallDecode(bytes.data(), bytes.size()), "");
    EXPECT_EQ(fuzz_checks::CheckReplyDecode(bytes.data(), bytes.size()), "");
    ++replayed;
  }
  EXPECT_GT(replayed, 0) << "no inputs found in " << folder;
}

}  // namespace
}  // namespace flutter
