#pragma once
// A second start of the program: the running instance hands every "velmora-voice://" link
// among the arguments to the pages, one "deep-link://new-url" event per link, then brings
// its windows forward: the dashboard while nobody is signed in, else the pill (once it drew
// its first frame) and a dashboard that is already visible.
#include "framework/app.hpp"

namespace duz::core {

inline constexpr std::string_view kDeepLinkPrefix = "velmora-voice://";

// `argv` has the program path first; the working folder is not used.
void on_second_instance(const framework::AppHandle& app, const framework::SecondInstance& instance);

}  // namespace duz::core
