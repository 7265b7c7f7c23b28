// Which build of the modem library this is. The port test tool's build (compiled with
// KAVO_PORTTEST) differs from the receiving client's in a few places: each asks this one
// constant with `if constexpr`, so that both builds compile every branch.
#pragma once

#ifdef KAVO_PORTTEST
inline constexpr bool kPortTestBuild = true;
#else
inline constexpr bool kPortTestBuild = false;
#endif
