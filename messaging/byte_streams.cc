#include "messaging/byte_streams.h"

#include <iostream>

namespace flutter::byte_streams_internal {

void ReportInvalidRead() { std::cerr << "Invalid read in StandardCodecByteStreamReader\n"; }

}  // namespace flutter::byte_streams_internal
