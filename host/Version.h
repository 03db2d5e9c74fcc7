#pragma once

// Product version of the host: printed, logged, returned by the API service and sent
// in the proxy's headers.
inline constexpr const char* kVersion = "6.2.4";
